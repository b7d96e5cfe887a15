#pragma once

// Waiting in tests on what another process, the kernel or a service does meanwhile: udisks2, a mount,
// a daemon's status file.

#include <chrono>
#include <functional>
#include <thread>

namespace kl::test {

// Polls the condition until it holds or the time is up; whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
}

} // namespace kl::test
