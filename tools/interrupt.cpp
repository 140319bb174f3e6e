// SPDX-License-Identifier: MIT
#include "tools/interrupt.h"

#include <csignal>

#include "tools/errors.h"

namespace tool {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;  // the signal, 0 for none
volatile std::sig_atomic_t g_reload = 0;       // a SIGHUP not yet taken

extern "C" void on_signal(int sig)
{
    // The first signal decides: a SIGTERM after a SIGINT stays an interrupt.
    if (g_interrupted == 0) g_interrupted = sig;
}

extern "C" void on_hangup(int)
{
    g_reload = 1;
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

void handle_reload()
{
    struct sigaction sa {};
    sa.sa_handler = on_hangup;
    sigemptyset(&sa.sa_mask);
    // A SIGHUP in the middle of a poll(2) or a write is taken after it.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
}

bool take_reload()
{
    if (g_reload == 0) return false;
    g_reload = 0;
    return true;
}

}  // namespace tool
