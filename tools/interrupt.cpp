// SPDX-License-Identifier: MIT
#include "tools/interrupt.h"

#include <csignal>

namespace tool {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_signal(int)
{
    g_interrupted = 1;
}

}  // namespace

bool interrupted()
{
    return g_interrupted != 0;
}

void handle_interrupts()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace tool
