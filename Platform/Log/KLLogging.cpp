/*
 * Maps the numeric levels of object-style logging onto log levels and dispatches messages that are
 * already formatted.
 */
#include "Platform/Log/KLLogging.h"

#include "Platform/Log/LogRecord.h"

#include <string>

namespace {

// The numbers aren't ordered by severity: 2 is milder than 1. Level 1 and unknown numbers become
// errors.
kl::log::Level levelFor(int loggingLevel) {
    switch (loggingLevel) {
    case 0:
        return kl::log::Level::Info;
    case 2:
        return kl::log::Level::Notice;
    default:
        return kl::log::Level::Error;
    }
}

} // namespace

void KLLogging::write(int level, std::optional<std::string_view> key, const char* file, unsigned line,
                      std::string_view message) {
    kl::log::dispatch({
        .time = std::chrono::system_clock::now(),
        .level = levelFor(level),
        .loggingLevel = level,
        .tag = key ? std::string(*key) : std::string(),
        .message = std::string(message),
        .file = file ? file : "",
        .line = line,
        .function = {},
    });
}

// The expression travels as a "%s" argument, so a '%' inside it, as in "n % 2 == 0", isn't read as
// a conversion.
void KLLogging::assertionFailed(std::string_view expression, const char* file, unsigned line) {
    logMessageWithLevel(1, "AssertionFailure", file, line, "Assertion failed: \"%s\" | %s:%u", expression,
                        file ? file : "", line);
}
