// SPDX-License-Identifier: MIT
#pragma once

// Host framework symbols stay visible when a plug-in that includes these
// headers is built with -fvisibility=hidden: they are resolved from the
// loading process, not from the plug-in.
#define HOST_API __attribute__((visibility("default")))

// jsoncpp's own headers carry no visibility attribute; include them through
// this header so the plug-in references its symbols with default visibility.
#pragma GCC visibility push(default)
#include <json/json.h>
#pragma GCC visibility pop
