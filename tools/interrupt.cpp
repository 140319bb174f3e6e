// SPDX-License-Identifier: MIT
#include "tools/interrupt.h"

#include <csignal>

#include "tools/errors.h"

namespace tool {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;  // the signal, 0 for none

extern "C" void on_signal(int sig)
{
    // The first signal decides: a SIGTERM after a SIGINT stays an interrupt.
    if (g_interrupted == 0) g_interrupted = sig;
}

}  // namespace

bool interrupted()
{
    return g_interrupted != 0;
}

int exit_status(int status)
{
    return g_interrupted == SIGINT ? kExitInterrupted : status;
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
