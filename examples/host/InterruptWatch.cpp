/*
 * Blocks SIGINT at install and then polls for it, so an interrupt stays pending in the kernel
 * until check collects it. A collected interrupt is remembered, and every later check answers
 * true.
 */
#include "InterruptWatch.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace tovi::host {

namespace {

// Only the main thread reads or writes them.
bool g_watching = false;
bool g_requested = false;

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void InterruptWatch::install() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    sigset_t set = interruptSet();
    g_watching = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool InterruptWatch::check() {
    if (g_requested) return true;
    if (!g_watching) return false;
    sigset_t set = interruptSet();
    // A zero time-out makes sigtimedwait return at once with EAGAIN when nothing is pending, which
    // ends the loop and gives false.
    const timespec now{};
    int signal;
    do {
        signal = sigtimedwait(&set, nullptr, &now);
    } while (signal < 0 && errno == EINTR);
    if (signal != SIGINT) return false;
    g_requested = true;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}

}  // namespace tovi::host
