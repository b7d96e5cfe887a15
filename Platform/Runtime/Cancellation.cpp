/*
 * Runs the linked hooks when cancellation is first requested and lets an owner withdraw its hook
 * at any moment. One mutex guards the list and the record of the running hook; request() releases
 * it around each callback, and remove() reads that record to choose between unlinking, returning
 * and waiting. CancellationRegistration puts a std::function behind such a hook.
 */
#include "Platform/Runtime/Cancellation.h"

#include "Platform/Log/KLLog.h"

#include <exception>
#include <string>

namespace kl {

namespace detail {

bool CancellationState::request() noexcept {
    std::unique_lock lock(_mutex);
    if (_requested.load(std::memory_order_relaxed))
        return false;
    // Set under the lock, so a concurrent tryAdd either links its hook before the loop below
    // drains the list or is refused.
    _requested.store(true, std::memory_order_release);
    _requester = std::this_thread::get_id();
    // Takes from the head, where tryAdd links, so hooks added as A, B, C run as C, B, A.
    while (_head) {
        CancellationHook* hook = _head;
        unlink(*hook);
        bool removed = false;
        // The flag lives on this stack because the callback may destroy its own hook; remove()
        // sets it, and the hook is then not touched again.
        hook->removedWhileRunning = &removed;
        _running = hook;
        lock.unlock();
        hook->invoke(hook->context);
        lock.lock();
        // A hook that removed itself may be gone already.
        if (!removed)
            hook->removedWhileRunning = nullptr;
        _running = nullptr;
        _hookReturned.notify_all();
    }
    return true;
}

bool CancellationState::tryAdd(CancellationHook& hook) noexcept {
    std::lock_guard lock(_mutex);
    if (_requested.load(std::memory_order_relaxed))
        return false;
    hook.previous = nullptr;
    hook.next = _head;
    if (_head)
        _head->previous = &hook;
    _head = &hook;
    hook.linked = true;
    return true;
}

void CancellationState::remove(CancellationHook& hook) noexcept {
    std::unique_lock lock(_mutex);
    if (hook.linked) {
        unlink(hook);
        return;
    }
    if (_running != &hook)
        return;
    // Waiting here would deadlock: request() is further up this same stack and cannot clear
    // _running until the callback returns.
    if (_requester == std::this_thread::get_id()) {
        *hook.removedWhileRunning = true;
        return;
    }
    _hookReturned.wait(lock, [&] { return _running != &hook; });
}

void CancellationState::unlink(CancellationHook& hook) noexcept {
    if (hook.previous)
        hook.previous->next = hook.next;
    else
        _head = hook.next;
    if (hook.next)
        hook.next->previous = hook.previous;
    hook.previous = hook.next = nullptr;
    hook.linked = false;
}

} // namespace detail

CancellationRegistration::CancellationRegistration(const CancellationToken& token,
                                                   std::function<void()> callback)
    : _token(token)
    , _callback(std::move(callback)) {
    if (!_callback || !_token.canBeCancelled())
        return;
    _hook.invoke = &CancellationRegistration::invoke;
    _hook.context = this;
    // Refusal means cancellation came first, so the callback runs inside this constructor.
    if (!_token.state()->tryAdd(_hook))
        invoke(this);
}

void CancellationRegistration::reset() noexcept {
    if (auto* state = _token.state())
        state->remove(_hook);
    _token = {};
}

void CancellationRegistration::invoke(void* context) noexcept {
    auto* self = static_cast<CancellationRegistration*>(context);
    // An exception leaving this noexcept function would terminate the process.
    try {
        self->_callback();
    } catch (const std::exception& error) {
        KLLog::error("Runtime", std::string("A cancellation callback threw: ") + error.what());
    } catch (...) {
        KLLog::error("Runtime", "A cancellation callback threw an exception of unknown type");
    }
}

} // namespace kl
