// SPDX-License-Identifier: MIT
// The page's files, built into the tool from tools/outputs/web/.
#pragma once

#include <cstddef>

namespace tool {

struct WebAsset {
    const char* name;  // "app.js"
    const unsigned char* data;
    std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace tool
