/*
 * Logs continuation misuse: a second resume, a drop without a resume, and a resume of an empty
 * one. These functions only report; the callers in the header settle the outcome.
 */
#include "Platform/Runtime/Continuation.h"

#include "Platform/Log/KLLog.h"

namespace kl::detail {

void logContinuationResumedTwice(std::string_view name) {
    KLLog::error("Continuation", "Continuation '" + std::string(name) +
                                     "' was resumed more than once; the later resume is ignored");
}

// Called from ~ContinuationOwner, where an escaping exception would terminate the process.
void logContinuationDropped(std::string_view name) {
    KLLog::error("Continuation", "Continuation '" + std::string(name) +
                                     "' was destroyed without being resumed; its task goes on with a "
                                     "cancellation error");
}

void logContinuationEmpty() {
    KLLog::error("Continuation", "Resumed an empty continuation; ignored");
}

} // namespace kl::detail
