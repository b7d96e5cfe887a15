/*
 * Turns each KLLog call into a log record and hands it to the dispatcher, unless a rate limit
 * holds it back. The three public methods differ only in level and share emit, which asks
 * passesRateLimit first and builds the record only when it may go out.
 */
#include "Platform/Log/KLLog.h"

#include "Platform/Log/LogRecord.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Drops a record when its limit key was logged less than `rateLimit` seconds ago.
bool passesRateLimit(std::optional<double> rateLimit, std::optional<std::string_view> limitKey) {
    // Limiting needs both a positive interval and a key; with either missing, the message passes
    // and leaves no trace in the map.
    if (!rateLimit || !limitKey || *rateLimit <= 0)
        return true;
    static std::mutex mutex;
    static std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastSeen;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    // Keys are shared by all tags and levels, so two callers using the same key limit each other.
    auto [entry, inserted] = lastSeen.try_emplace(std::string(*limitKey), now);
    if (inserted)
        return true;
    if (now - entry->second < std::chrono::duration<double>(*rateLimit))
        return false;
    // Only a record let through moves the time forward. With a limit of 10, calls at 0, 6, 12 and
    // 15 seconds give pass, drop, pass, drop, so a steady stream still gets through now and then.
    entry->second = now;
    return true;
}

void emit(kl::log::Level level, std::string_view tag, std::string_view message,
          std::optional<double> rateLimit, std::optional<std::string_view> limitKey,
          const kl::SourceLocation& where) {
    if (!passesRateLimit(rateLimit, limitKey))
        return;
    kl::log::dispatch({
        .time = std::chrono::system_clock::now(),
        .level = level,
        .loggingLevel = -1,
        .tag = std::string(tag),
        .message = std::string(message),
        .file = where.file_name(),
        .line = where.line(),
        .function = where.function_name(),
    });
}

} // namespace

void KLLog::debug(std::string_view tag, std::string_view message, std::optional<double> rateLimit,
                  std::optional<std::string_view> limitKey, kl::SourceLocation where) {
    emit(kl::log::Level::Debug, tag, message, rateLimit, limitKey, where);
}

void KLLog::info(std::string_view tag, std::string_view message, std::optional<double> rateLimit,
                 std::optional<std::string_view> limitKey, kl::SourceLocation where) {
    emit(kl::log::Level::Info, tag, message, rateLimit, limitKey, where);
}

void KLLog::error(std::string_view tag, std::string_view message, std::optional<double> rateLimit,
                  std::optional<std::string_view> limitKey, kl::SourceLocation where) {
    emit(kl::log::Level::Error, tag, message, rateLimit, limitKey, where);
}
