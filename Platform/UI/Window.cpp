/*
 * Hands out increasing numbers from 1; the atomic increment prevents duplicates across threads.
 */
#include "Platform/UI/Window.h"

#include <atomic>

namespace kl::ui {

std::uint64_t nextPresentationOrder() noexcept {
    static std::atomic<std::uint64_t> order{1};
    return order.fetch_add(1, std::memory_order_relaxed);
}

} // namespace kl::ui
