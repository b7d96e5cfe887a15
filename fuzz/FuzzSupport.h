#pragma once

// What every fuzz target shares: a failed check ends the run with the reason, so that the saved input
// comes with a line saying what it broke.

#include "Platform/Foundation/Value.h"

#include <cstdio>
#include <cstdlib>

namespace kl::fuzz {

[[noreturn]] inline void failCheck(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    std::abort();
}

} // namespace kl::fuzz

#define KL_FUZZ_CHECK(condition)                                                                             \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::kl::fuzz::failCheck(#condition, __FILE__, __LINE__);                                           \
    } while (false)
