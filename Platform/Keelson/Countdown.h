#pragma once

#include "Platform/Runtime/Task.h"

#include <cstdint>

namespace kl {

// The countdowns of backups that start later ("in 60 seconds"). All of a process's pending countdowns can be
// cancelled at once (when the pane is left).
class Countdown {
public:
    // Waits the seconds; true when they ran out, false when the countdown was cancelled (by cancelAll or by
    // cancelling the awaiting task).
    static Task<bool> wait(int64_t seconds);
    // Cancels every pending countdown of the process. Safe from any thread.
    static void cancelAll();
    // Lets every pending countdown of the process run out now, as if its time had passed: what a test (or a
    // script) does instead of waiting a minute for a first backup. Safe from any thread.
    static void finishAllNow();
    // How many countdowns are waiting now.
    static int64_t pendingCount();
};

} // namespace kl
