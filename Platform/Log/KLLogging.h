#pragma once

#include "Platform/Log/StringFormat.h"

#include <optional>
#include <string_view>

// The log facade of object-style code. Levels: 0 progress, 1 failure, 2 notice. The key is the class name
// (none for free helpers); the format takes `%@` objects and printf conversions.
struct KLLogging {
    template <class... Arguments>
    static void logMessageWithLevel(int level, std::optional<std::string_view> key, const char* file,
                                    unsigned line, std::string_view format, const Arguments&... arguments) {
        write(level, key, file, line, kl::stringWithFormat(format, arguments...));
    }

    static void write(int level, std::optional<std::string_view> key, const char* file, unsigned line,
                      std::string_view message);

    // A failed consistency check: logged at level 1 under "AssertionFailure"; the caller goes on.
    static void assertionFailed(std::string_view expression, const char* file, unsigned line);
};

#define KL_LOG_MESSAGE(level, key, ...)                                                                      \
    KLLogging::logMessageWithLevel((level), (key), __FILE__, __LINE__, __VA_ARGS__)

#define KL_ASSERT(expression)                                                                                \
    do {                                                                                                     \
        if (!(expression))                                                                                   \
            KLLogging::assertionFailed(#expression, __FILE__, __LINE__);                                     \
    } while (0)
