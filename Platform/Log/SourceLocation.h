/*
 * Provides one name for the place a log call was written, using the standard type where the
 * library has it and otherwise a small class with the same accessors, so callers compile
 * unchanged.
 */
#pragma once

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace kl {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 on libstdc++ 12 has no std::source_location; the builtins it is made of stand in for it.
class SourceLocation {
public:
    // Default arguments are evaluated where the call is written, so the builtins must stay in the
    // parameter list; inside the body they would report this header instead.
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation location;
        location._file = file;
        location._line = line;
        location._function = function;
        return location;
    }

    constexpr const char* file_name() const noexcept { return _file; }
    constexpr unsigned line() const noexcept { return _line; }
    // The column isn't recorded here, so it reads as 0.
    constexpr unsigned column() const noexcept { return 0; }
    constexpr const char* function_name() const noexcept { return _function; }

private:
    const char* _file = "";
    unsigned _line = 0;
    const char* _function = "";
};
#endif

} // namespace kl
