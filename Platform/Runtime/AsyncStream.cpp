/*
 * Reports an overlapping next(); await_suspend calls it holding the stream's mutex, so logging
 * must not re-enter that stream.
 */
#include "Platform/Runtime/AsyncStream.h"

#include "Platform/Log/KLLog.h"

namespace kl::detail {

void logConcurrentNext() {
    KLLog::error("AsyncStream", "next() called while another next() of the same stream waits; a stream has "
                                "one consumer, so this one ends at once");
}

} // namespace kl::detail
