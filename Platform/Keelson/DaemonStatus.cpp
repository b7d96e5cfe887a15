/*
 * Reads and writes the status file in which the daemon reports on itself and its destinations.
 * Reading yields an empty status when the file is missing, damaged or not a dictionary, so callers
 * have no separate error to handle. Paths already reported as damaged are kept in a process-wide
 * set behind a mutex, which holds the log to one line per file until it reads again or is gone.
 */
#include "Platform/Keelson/DaemonStatus.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/World/World.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>

namespace kl {

namespace {

constexpr char kTag[] = "DaemonStatus";

std::mutex gReportedMutex;
std::set<std::string> gReported; // status files reported as damaged, until they read again

void reportDamaged(const std::filesystem::path& path, const std::string& why) {
    {
        std::lock_guard lock(gReportedMutex);
        if (!gReported.insert(path.string()).second)
            return;
    }
    // Logged after the inner scope has released the mutex, so other readers do not wait for the
    // log.
    KLLog::error(kTag, "Ignoring the daemon's status " + path.string() + ": " + why);
}

void clearReported(const std::filesystem::path& path) {
    std::lock_guard lock(gReportedMutex);
    gReported.erase(path.string());
}

} // namespace

bool DaemonStatus::daemonIsRunning() const {
    // Zero and negative numbers would address process groups in kill, and larger ones would not
    // survive the cast.
    if (!daemonPID || *daemonPID <= 0 || *daemonPID > INT32_MAX)
        return false;
    // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs
    // to another user.
    return ::kill(static_cast<pid_t>(*daemonPID), 0) == 0 || errno == EPERM;
}

const Dictionary* DaemonStatus::entry(std::string_view destinationID) const {
    const Value* value = destinations.find(destinationID);
    return value ? value->dictionary() : nullptr;
}

std::filesystem::path DaemonStatus::directory(const world::World& world) {
    return world.root() / "daemon";
}

std::filesystem::path DaemonStatus::path(const world::World& world) {
    return directory(world) / "status.plist";
}

DaemonStatus DaemonStatus::read(const world::World& world) {
    DaemonStatus status;
    const auto file = path(world);
    std::error_code code;
    // With the error code passed, a failed check does not throw and counts as a missing file.
    if (!std::filesystem::exists(file, code)) {
        clearReported(file);
        return status;
    }
    Error error;
    auto bytes = readWholeFile(file, &error, 16 * 1024 * 1024);
    std::optional<Value> value;
    if (bytes)
        value = PropertyList::read(std::span<const uint8_t>(*bytes), &error);
    // Covers both a failed read and a failed parse, as the value stays empty in either case.
    if (!value) {
        reportDamaged(file, error.description());
        return status;
    }
    const Dictionary* root = value->dictionary();
    if (!root) {
        reportDamaged(file, "not a dictionary");
        return status;
    }
    clearReported(file);
    status.daemonPID = root->value("DaemonPID").int64();
    status.updatedAt = root->value("UpdatedAt").date();
    if (const Dictionary* destinations = root->value("Destinations").dictionary()) {
        // Entries that are not dictionaries are skipped; the rest of the status is still used.
        for (const auto& [id, entry] : *destinations)
            if (entry.dictionary())
                status.destinations.set(id, entry);
    }
    return status;
}

bool DaemonStatus::write(const world::World& world, const Dictionary& status, Error* error) {
    std::error_code code;
    std::filesystem::create_directories(directory(world), code);
    auto bytes = PropertyList::write(Value(status), PropertyListFormat::Binary, error);
    // If encoding fails, the file on disk is not touched.
    return bytes && writeFileAtomically(path(world), std::span<const uint8_t>(*bytes), error);
}

} // namespace kl
