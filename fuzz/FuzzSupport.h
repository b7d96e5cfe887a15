#pragma once

// What every fuzz target shares: a failed check ends the run with the reason, so that the saved input
// comes with a line saying what it broke.

#include "Platform/Foundation/Value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kl::fuzz {

[[noreturn]] inline void failCheck(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    std::abort();
}

// Equal, except that dates may differ by the microsecond that libplist truncates them to.
inline bool sameValue(const kl::Value& a, const kl::Value& b) {
    if (a.date() && b.date())
        return std::abs(a.date()->timeIntervalSince(*b.date())) <= 2e-6;
    if (a.array() && b.array()) {
        if (a.array()->size() != b.array()->size())
            return false;
        for (size_t i = 0; i < a.array()->size(); ++i)
            if (!sameValue((*a.array())[i], (*b.array())[i]))
                return false;
        return true;
    }
    if (a.dictionary() && b.dictionary()) {
        if (a.dictionary()->size() != b.dictionary()->size())
            return false;
        for (const auto& [key, value] : *a.dictionary()) {
            const kl::Value* other = b.dictionary()->find(key);
            if (!other || !sameValue(value, *other))
                return false;
        }
        return true;
    }
    return a == b;
}

} // namespace kl::fuzz

#define KL_FUZZ_CHECK(condition)                                                                             \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::kl::fuzz::failCheck(#condition, __FILE__, __LINE__);                                           \
    } while (false)
