/*
 * Keeps a folder of dated snapshot directories next to an Info.plist. The object holds just the
 * path, so listings are read from disk on each call and nothing has to be kept in step. Folder
 * names carry the time in a fixed-width form, and the strict name parser decides what counts as a
 * snapshot; the prefixed names of unfinished work fail it and stay out of listings. The name for a
 * new snapshot is worked out from the newest listed one. Deletion renames first and removes
 * afterwards, and the cleanup of leftovers collects what a broken-off removal leaves.
 */
#include "Daemon/SnapshotStore.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLogging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {
constexpr char kLogKey[] = "SnapshotStore";

// Puts the path in front of the system's text for an errno value, which alone would not tell which
// folder failed. Domain and code stay the POSIX ones, so a caller can still test the number.
Error namedError(const fs::path& path, int number) {
    const Error posix = kl_posixErrorWithCode(number);
    return Error(
        kPOSIXErrorDomain, number,
        Dictionary{{kLocalizedDescriptionKey, "“" + path.string() + "”: " + posix.localizedDescription()}});
}
} // namespace

SnapshotStore::SnapshotStore(fs::path directory)
    : _directory(std::move(directory)) {}

bool SnapshotStore::exists() const {
    std::error_code ignored;
    return fs::is_directory(_directory, ignored);
}

std::optional<SnapshotStore::Info> SnapshotStore::readInfo(Error* error) const {
    const auto bytes = readWholeFile(infoPath(), error, 1024 * 1024);
    if (!bytes)
        return std::nullopt;
    Error readError;
    const auto value = PropertyList::read(*bytes, &readError);
    const std::string* host = value ? (*value)["HostUUID"].string() : nullptr;
    // HostUUID is the one required key: a file that does not parse and one without a HostUUID
    // string end in the same EINVAL error. The other two keys are optional and leave their fields
    // empty.
    if (!host) {
        if (error)
            *error = Error(kPOSIXErrorDomain, EINVAL,
                           Dictionary{{kLocalizedDescriptionKey,
                                       "“" + infoPath().string() + "” is damaged: no HostUUID"}});
        return std::nullopt;
    }
    Info info;
    info.hostUUID = *host;
    if (const std::string* name = (*value)["ComputerName"].string())
        info.computerName = *name;
    if (const Array* previous = (*value)["PreviousHostUUIDs"].array())
        for (const Value& uuid : *previous)
            if (uuid.string())
                info.previousHostUUIDs.push_back(*uuid.string());
    return info;
}

bool SnapshotStore::writeInfo(const Info& info, Error* error) const {
    Dictionary root{{"Version", 1}, {"HostUUID", info.hostUUID}, {"ComputerName", info.computerName}};
    // The key is left out for an empty list; readInfo() turns its absence back into an empty list,
    // so an Info survives the round trip unchanged.
    if (!info.previousHostUUIDs.empty()) {
        Array previous(info.previousHostUUIDs.begin(), info.previousHostUUIDs.end());
        root.set("PreviousHostUUIDs", std::move(previous));
    }
    const auto bytes = PropertyList::write(Value(std::move(root)), PropertyListFormat::XML, error);
    return bytes && writeFileAtomically(infoPath(), *bytes, error);
}

bool SnapshotStore::prepare(const Info& info, Error* error) const {
    std::error_code code;
    fs::create_directories(_directory, code);
    if (code) {
        if (error)
            *error = namedError(_directory, code.value());
        return false;
    }
    // An Info.plist already there wins. It is neither read nor compared with `info`, so preparing
    // a folder that names another host succeeds and leaves that host in place.
    if (fs::exists(infoPath(), code))
        return true;
    return writeInfo(info, error);
}

std::optional<Date> SnapshotStore::dateFromName(std::string_view name) {
    // YYYY-MM-DD-HHMMSS
    if (name.size() != 17 || name[4] != '-' || name[7] != '-' || name[10] != '-')
        return std::nullopt;
    // Digits are checked before any arithmetic, so number() below can subtract '0' without meeting
    // a sign or a letter, and four digits at most cannot overflow an int.
    for (size_t index : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16})
        if (name[index] < '0' || name[index] > '9')
            return std::nullopt;
    auto number = [&](size_t from, size_t length) {
        int value = 0;
        for (size_t index = from; index < from + length; ++index)
            value = value * 10 + (name[index] - '0');
        return value;
    };
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0: "2026-12-18-153000" gives tm_year 126,
    // tm_mon 11, tm_mday 18 and tm_hour 15.
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(13, 2);
    parts.tm_sec = number(15, 2);
    // Month 00 has become -1 and passes this test. The comparison after timegm rejects it, because
    // normalizing turns it into month 11 of the year before.
    if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60)
        return std::nullopt;
    // timegm rewrites its argument in place, so the fields as parsed have to be copied first.
    const std::tm asGiven = parts;
    const time_t seconds = ::timegm(&parts);
    // timegm normalizes 02-31 into March: such a name is no snapshot of ours.
    if (parts.tm_mday != asGiven.tm_mday || parts.tm_mon != asGiven.tm_mon)
        return std::nullopt;
    return Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
}

std::string SnapshotStore::nameForDate(Date date) {
    // The cast drops the fraction of a second, which a name cannot express: 15:30:00.9 becomes
    // 153000.
    const time_t seconds = static_cast<time_t>(date.timeIntervalSince1970());
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // Six ints of up to 11 characters, three hyphens and the terminator come to 70, so even an
    // extreme date is not cut off.
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d-%02d%02d%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

std::string SnapshotStore::nextName(Date date) const {
    const auto last = newest();
    // Compares whole seconds because names have no finer unit. With 153000 as the newest and a
    // date of 15:30:00.7, the truncated date equals the newest and the result is 153001; comparing
    // the fraction would give 153000 again. A clock set back also ends up one second after the
    // newest. Unfinished snapshots are not looked at.
    if (last && last->date.timeIntervalSince1970() >=
                    static_cast<double>(static_cast<int64_t>(date.timeIntervalSince1970())))
        return nameForDate(last->date.addingTimeInterval(1));
    return nameForDate(date);
}

std::vector<SnapshotInfo> SnapshotStore::snapshots() const {
    std::vector<SnapshotInfo> result;
    std::error_code code;
    // A folder that cannot be opened yields an empty list, not an error, and a failure on the way
    // ends the listing with what was found so far.
    for (fs::directory_iterator it(_directory, code), end; !code && it != end; it.increment(code)) {
        const std::string name = it->path().filename().string();
        const auto date = dateFromName(name);
        std::error_code typeCode;
        // is_directory() follows links, so the second test is what keeps out a link that points to
        // a folder.
        if (date && it->is_directory(typeCode) && !it->is_symlink(typeCode))
            result.push_back(SnapshotInfo{name, *date, it->path()});
    }
    // Fixed-width fields with the largest unit first make text order the same as time order.
    // newest() relies on this when it takes the last element.
    std::sort(result.begin(), result.end(),
              [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.name < b.name; });
    return result;
}

std::optional<SnapshotInfo> SnapshotStore::newest() const {
    auto all = snapshots();
    if (all.empty())
        return std::nullopt;
    return all.back();
}

void SnapshotStore::discardIncomplete() const {
    std::error_code code;
    // Paths are gathered first because it is unspecified whether an open directory iterator
    // notices entries removed meanwhile. The choice goes by prefix alone, so this must not run
    // while a snapshot is being written: its folder would go too.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(_directory, code), end; !code && it != end; it.increment(code)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kInProgressPrefix) || name.starts_with(kDeletingPrefix))
            leftovers.push_back(it->path());
    }
    for (const fs::path& path : leftovers) {
        std::error_code removeCode;
        fs::remove_all(path, removeCode);
        KL_LOG_MESSAGE(removeCode ? 1 : 0, kLogKey, "Discarded the unfinished “%@”%@",
                       path.filename().string(), removeCode ? ": " + removeCode.message() : std::string());
    }
}

bool SnapshotStore::remove(const SnapshotInfo& snapshot, Error* error) const {
    const fs::path doomed = _directory / (std::string(kDeletingPrefix) + snapshot.name);
    std::error_code code;
    // The rename is the turning point: until it succeeds the snapshot is whole and listed, and
    // afterwards its prefixed name no longer parses as a date. A result of true therefore means
    // that the snapshot is gone from listings, not that its space is free.
    fs::rename(snapshot.path, doomed, code);
    if (code) {
        if (error)
            *error = namedError(snapshot.path, code.value());
        return false;
    }
    fs::remove_all(doomed, code);
    if (code) {
        // Invisible already; the next attempt finishes the removal.
        KL_LOG_MESSAGE(1, kLogKey, "Removing “%@” failed: %@", doomed.string(), code.message());
    }
    return true;
}

int64_t SnapshotStore::usedBytes() const {
    return usedBytes(_directory);
}

int64_t SnapshotStore::usedBytes(const fs::path& folder) {
    std::set<std::pair<dev_t, ino_t>> seen;
    int64_t total = 0;
    std::error_code code;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, code),
         end;
         !code && it != end; it.increment(code)) {
        struct stat info {};
        // lstat does not follow links, so a link's target is not counted. An entry that vanished
        // since it was listed is skipped.
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        // File contents only, as the quota and the needed space are counted.
        if (!S_ISREG(info.st_mode) || !seen.emplace(info.st_dev, info.st_ino).second)
            continue;
        total += static_cast<int64_t>(info.st_size);
    }
    return total;
}

std::optional<int64_t> SnapshotStore::availableBytes() const {
    struct statvfs info {};
    if (::statvfs(_directory.c_str(), &info) != 0)
        return std::nullopt;
    // f_bavail is counted in units of f_frsize and leaves out blocks reserved for privileged
    // processes. Both are widened before multiplying, since 2,000,000 units of 4096 bytes already
    // exceed 32 bits.
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

} // namespace kl::daemon
