#pragma once

// Ctrl-C for tovi-host. SIGINT is blocked in every thread (install runs first in main, and every
// thread started later inherits the mask), so no signal handler runs at all and no thread of the
// library sees an interrupted call; the main thread takes a pending SIGINT when it checks.

namespace tovi::host {

class InterruptWatch {
public:
    // Blocks SIGINT for the calling thread and the threads it starts from now on, unless the
    // program was started with SIGINT ignored (a background job of a script), which then stays so.
    static void install();
    // Whether a Ctrl-C has come (takes a pending SIGINT; never waits). After the first, SIGINT is
    // unblocked on the main thread with its default action, so a second Ctrl-C ends the program at
    // once even if stopping hangs. Main thread only.
    static bool check();
};

}  // namespace tovi::host
