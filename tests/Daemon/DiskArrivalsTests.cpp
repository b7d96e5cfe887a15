// When a destination whose disk was just connected is due for an automatic backup, by the daemon's status.

#include "Daemon/BackupError.h"
#include "Daemon/DiskArrivals.h"
#include "Daemon/StatusWriter.h"

#include <gtest/gtest.h>

namespace kl::daemon {
namespace {

TEST(DiskArrivals, ABackupIsDueOnConnectOnceAnIntervalPassedSinceTheLastAttemptThatReachedTheDisk) {
    const Date now = Date::fromTimeIntervalSince1970(2'000'000'000);
    constexpr double kHour = 3600;
    const auto ago = [&](double seconds) { return now.addingTimeInterval(-seconds); };
    const int64_t unavailable = static_cast<int64_t>(BackupErrorCode::DestinationUnavailable);
    struct Case {
        const char* name;
        std::optional<double> interval;
        std::optional<Date> lastAttempt;
        int64_t result;
        std::optional<Date> newest;
        bool due;
    };
    const Case cases[] = {
        {"never backed up", kHour, std::nullopt, 0, std::nullopt, true},
        {"backed up two hours ago", kHour, ago(2 * kHour), 0, ago(2 * kHour), true},
        {"exactly one interval ago", kHour, ago(kHour), 0, ago(kHour), true},
        {"backed up a minute ago", kHour, ago(60), 0, ago(60), false},
        {"automatic backups off", std::nullopt, ago(30 * kHour), 0, ago(30 * kHour), false},
        {"no interval to speak of", 0.0, std::nullopt, 0, std::nullopt, false},
        // Every other failure counts as an attempt: plugging in again is no reason to retry sooner.
        {"failed otherwise a minute ago", kHour, ago(60), 53, ago(2 * kHour), false},
        // The disk was missing: the attempt reached nothing, the last backup that did is what counts.
        {"missing a minute ago, backed up long ago", kHour, ago(60), unavailable, ago(2 * kHour), true},
        {"missing a minute ago, never backed up", kHour, ago(60), unavailable, std::nullopt, true},
        {"missing a minute ago, backed up recently", kHour, ago(60), unavailable, ago(600), false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Dictionary entry;
        if (row.lastAttempt) {
            entry.set(status::kLastBackupDate, *row.lastAttempt);
            entry.set(status::kLastBackupResultCode, row.result);
        }
        if (row.newest)
            entry.set(status::kNewestBackupDate, *row.newest);
        EXPECT_EQ(backupDueOnConnect(entry, row.interval, now), row.due);
    }
}

} // namespace
} // namespace kl::daemon
