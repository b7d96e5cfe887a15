#pragma once

#include "Platform/Log/SourceLocation.h"

#include <optional>
#include <string_view>

// The log facade of value-style code: a tag naming the component, the message, and where it was written.
// A rate limit (seconds) with a limit key drops repeats of that key within the interval.
struct KLLog {
    static void debug(std::string_view tag, std::string_view message,
                      std::optional<double> rateLimit = std::nullopt,
                      std::optional<std::string_view> limitKey = std::nullopt,
                      kl::SourceLocation where = kl::SourceLocation::current());
    static void info(std::string_view tag, std::string_view message,
                     std::optional<double> rateLimit = std::nullopt,
                     std::optional<std::string_view> limitKey = std::nullopt,
                     kl::SourceLocation where = kl::SourceLocation::current());
    static void error(std::string_view tag, std::string_view message,
                      std::optional<double> rateLimit = std::nullopt,
                      std::optional<std::string_view> limitKey = std::nullopt,
                      kl::SourceLocation where = kl::SourceLocation::current());
};
