/*
 * Defers the abandonment to a pool job so the parent's await_suspend can finish first.
 */
#include "Platform/Runtime/Task.h"

#include "Platform/Runtime/ConcurrentPool.h"

namespace kl::detail {

void TaskPromiseBase::abandonLater(void* context) noexcept {
    ConcurrentPool::shared().enqueue(Job([context] { abandon(context); }));
}

} // namespace kl::detail
