#pragma once

// Header-only: the programs that use it link the runtime and Foundation themselves.

#include "Platform/Foundation/Error.h"
#include "Platform/Runtime/TaskHandle.h"

namespace kl::test {

// The error a task ended with, once it has ended; a blank error when it succeeded.
template <class T>
Error failureOf(const TaskHandle<T>& handle) {
    try {
        handle.wait();
    } catch (const ErrorException& failure) {
        return failure.error();
    }
    return Error();
}

} // namespace kl::test
