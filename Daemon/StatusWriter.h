#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Value.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kl::daemon {

// Keys of the status file (WORLD/daemon/status.plist), which the framework reads.
namespace status {
inline constexpr char kDaemonPID[] = "DaemonPID";
inline constexpr char kUpdatedAt[] = "UpdatedAt";
inline constexpr char kDestinations[] = "Destinations";
inline constexpr char kPhase[] = "Phase";
inline constexpr char kActivity[] = "Activity";
inline constexpr char kName[] = "Name";
inline constexpr char kFraction[] = "Fraction";
inline constexpr char kBytesDone[] = "BytesDone";
inline constexpr char kBytesTotal[] = "BytesTotal";
inline constexpr char kFilesDone[] = "FilesDone";
inline constexpr char kFilesTotal[] = "FilesTotal";
inline constexpr char kStartedAt[] = "StartedAt";
inline constexpr char kOldestBackupDate[] = "OldestBackupDate";
inline constexpr char kNewestBackupDate[] = "NewestBackupDate";
inline constexpr char kLastBackupDate[] = "LastBackupDate";
inline constexpr char kLastBackupResultCode[] = "LastBackupResultCode";
inline constexpr char kNextBackupDate[] = "NextBackupDate";
inline constexpr char kError[] = "Error";
inline constexpr char kErrorDomain[] = "Domain";
inline constexpr char kErrorCode[] = "Code";
inline constexpr char kErrorDescription[] = "Description";
inline constexpr char kErrorRecoverySuggestion[] = "RecoverySuggestion";
inline constexpr char kErrorRecoveryOptions[] = "RecoveryOptions";
inline constexpr char kErrorDate[] = "Date";
inline constexpr char kHealthCheck[] = "HealthCheck";
inline constexpr char kHealthCheckDate[] = "Date";
inline constexpr char kHealthCheckResultCode[] = "ResultCode";
inline constexpr char kHealthCheckFindings[] = "Findings";
} // namespace status

// The status entry of an error: domain, code, the localized texts and the recovery options, and the date.
Dictionary statusErrorEntry(const Error& error, Date date);

// Keeps what the daemon reports and writes it to the status file: a binary property list replaced
// atomically at every change, and at most every 100 ms for progress alone.
class StatusWriter {
public:
    explicit StatusWriter(std::filesystem::path file);

    const std::filesystem::path& path() const { return _path; }

    // Takes over what an earlier daemon reported (history, errors, verifications), without its phases.
    void loadPrevious();

    using Change = std::function<void(Dictionary& entry)>;
    // Changes a destination's entry and writes. `progressOnly` changes are written at most every 100 ms;
    // the next other change or flush() writes what is pending.
    void update(const std::string& destinationID, const Change& change, bool progressOnly = false);
    // Drops the entries of destinations that are no longer configured.
    void retain(const std::set<std::string>& destinationIDs);
    // Errors whose date is not later than a destination's acknowledgement are dropped at the next write.
    void setAcknowledgements(std::map<std::string, Date> acknowledgedAt);
    void flush();

    Dictionary entry(const std::string& destinationID) const;
    Dictionary snapshot() const; // the whole file's contents as last composed

private:
    void writeLocked();

    std::filesystem::path _path;
    mutable std::mutex _mutex;
    Dictionary _destinations;
    std::map<std::string, Date> _acknowledgedAt;
    bool _pending = false;
    std::chrono::steady_clock::time_point _lastWrite{};
    bool _reportedFailure = false;
};

} // namespace kl::daemon
