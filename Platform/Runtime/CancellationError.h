#pragma once

#include <exception>

namespace kl {

// Thrown inside a task that finds itself cancelled (a cancellable sleep, a cancellation check). Foundation
// turns it into the flows' cancellation error.
struct CancellationError : std::exception {
    const char* what() const noexcept override { return "The task was cancelled."; }
};

} // namespace kl
