/*
 * Keeps one dictionary per destination in memory and writes them all to the status file as a
 * whole. Changes arrive through update() and retain(), which end in writeLocked(); it first clears
 * acknowledged errors, then replaces the file. One mutex guards the entries, the acknowledgements
 * and the write bookkeeping, and it is held during the write, so writes happen one after another.
 * A failed write leaves the entries in memory for a later one.
 */
#include "Daemon/StatusWriter.h"

#include "Daemon/FileDescriptor.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLogging.h"

#include <unistd.h>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {
constexpr char kLogKey[] = "StatusWriter";
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
} // namespace

// Suggestion and options are left out when the error has none, so a reader must expect those keys
// to be absent. The date is what writeLocked() later compares with the acknowledgement.
Dictionary statusErrorEntry(const Error& error, Date date) {
    Dictionary entry{{status::kErrorDomain, error.domain()},
                     {status::kErrorCode, error.code()},
                     {status::kErrorDescription, error.localizedDescription()}};
    if (const auto suggestion = error.localizedRecoverySuggestion())
        entry.set(status::kErrorRecoverySuggestion, *suggestion);
    const auto options = error.localizedRecoveryOptions();
    if (!options.empty())
        entry.set(status::kErrorRecoveryOptions, Array(options.begin(), options.end()));
    entry.set(status::kErrorDate, date);
    return entry;
}

StatusWriter::StatusWriter(fs::path file)
    : _path(std::move(file)) {}

void StatusWriter::loadPrevious() {
    Error error;
    // As root in a user's world: never through a link the user put in the place of the folder or file.
    const FileDescriptor folder = openDirectoryNoFollow(_path.parent_path(), false, &error);
    const auto bytes =
        folder ? readFileAt(folder.get(), _path.filename().string(), 64 * 1024 * 1024, &error) : std::nullopt;
    // Nothing to read, as on a first start, is no cause for a log line; the entries simply stay as
    // they are.
    if (!bytes)
        return;
    const auto value = PropertyList::read(*bytes, &error);
    const Dictionary* destinations = value ? (*value)[status::kDestinations].dictionary() : nullptr;
    if (!destinations) {
        KL_LOG_MESSAGE(1, kLogKey, "The earlier status “%@” is damaged and starts over", _path.string());
        return;
    }
    // Locked only now, so reading and parsing the file hold up no other caller.
    std::lock_guard lock(_mutex);
    for (const auto& [id, entry] : *destinations) {
        const Dictionary* fields = entry.dictionary();
        if (!fields)
            continue;
        Dictionary kept = *fields;
        kept.erase(status::kPhase); // that daemon's activity ended with it
        _destinations.set(id, std::move(kept));
    }
}

// `change` runs with the mutex held, so it must not call back into this writer: the mutex is not
// recursive and the call would deadlock.
void StatusWriter::update(const std::string& destinationID, const Change& change, bool progressOnly) {
    std::lock_guard lock(_mutex);
    Value& slot = _destinations[destinationID];
    if (!slot.dictionary())
        slot = Dictionary();
    change(*slot.dictionary());
    _pending = true;
    // With a write at 0 ms, progress at 40 ms stays in memory and progress at 120 ms is written
    // along with it. No timer follows up, so the last progress of a run waits for another change
    // or flush().
    if (progressOnly && std::chrono::steady_clock::now() - _lastWrite < kProgressInterval)
        return;
    writeLocked();
}

void StatusWriter::retain(const std::set<std::string>& destinationIDs) {
    std::lock_guard lock(_mutex);
    bool changed = false;
    for (const std::string& id : _destinations.keys())
        if (!destinationIDs.contains(id)) {
            _destinations.erase(id);
            changed = true;
        }
    // Also writes when nothing was dropped but throttled progress or a failed write is still
    // waiting.
    if (changed || _pending)
        writeLocked();
}

// Replaces the whole map and does not write; the effect shows at the next write.
void StatusWriter::setAcknowledgements(std::map<std::string, Date> acknowledgedAt) {
    std::lock_guard lock(_mutex);
    _acknowledgedAt = std::move(acknowledgedAt);
}

void StatusWriter::flush() {
    std::lock_guard lock(_mutex);
    writeLocked();
}

// Returns a copy, which stays valid after the lock is released; an unknown destination gives an
// empty dictionary.
Dictionary StatusWriter::entry(const std::string& destinationID) const {
    std::lock_guard lock(_mutex);
    const Value& value = _destinations.value(destinationID);
    return value.dictionary() ? *value.dictionary() : Dictionary();
}

Dictionary StatusWriter::snapshot() const {
    std::lock_guard lock(_mutex);
    return Dictionary{{status::kDaemonPID, static_cast<int64_t>(::getpid())},
                      {status::kDestinations, _destinations}};
}

// The caller must hold _mutex.
void StatusWriter::writeLocked() {
    // An error the user has acknowledged goes, and the result it stood for reads as success.
    for (const auto& [id, acknowledged] : _acknowledgedAt) {
        // Looked up with find(), so acknowledging an unknown destination does not create an entry
        // for it.
        Value* slot = _destinations.find(id);
        Dictionary* entry = slot ? slot->dictionary() : nullptr;
        if (!entry)
            continue;
        const Value* error = entry->find(status::kError);
        const auto date = error ? (*error)[status::kErrorDate].date() : std::nullopt;
        // An error dated 10:00 goes with an acknowledgement of 10:00 or 10:05, while one from
        // 10:10 stays. An error without a date cannot be compared and goes as well.
        if (error && (!date || *date <= acknowledged)) {
            entry->erase(status::kError);
            entry->set(status::kLastBackupResultCode, 0);
        }
    }
    const Value root(Dictionary{{status::kDaemonPID, static_cast<int64_t>(::getpid())},
                                {status::kUpdatedAt, Date::now()},
                                {status::kDestinations, _destinations}});
    Error error;
    // Opened anew for every write, one component at a time and never through a link: a folder or file
    // swapped for a link makes the write fail, never land elsewhere.
    const FileDescriptor folder = openDirectoryNoFollow(_path.parent_path(), true, &error);
    const auto bytes = folder ? PropertyList::write(root, PropertyListFormat::Binary, &error) : std::nullopt;
    if (!bytes || !writeFileAtomicallyAt(folder.get(), _path.filename().string(), *bytes, 0644, &error)) {
        // Logged once per run of failures, since progress could otherwise repeat the message many
        // times a second; a successful write rearms it.
        if (!_reportedFailure)
            KL_LOG_MESSAGE(1, kLogKey, "Writing the status failed: %@", error.localizedDescription());
        _reportedFailure = true;
        return;
    }
    // Reached only after success: a failure keeps _pending set and _lastWrite unchanged, so the
    // failed attempt does not itself delay the next one.
    _reportedFailure = false;
    _pending = false;
    _lastWrite = std::chrono::steady_clock::now();
}

} // namespace kl::daemon
