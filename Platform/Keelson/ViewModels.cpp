// The small members of the view-model values: their texts and printable forms.
#include "Platform/Foundation/DateFormatter.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/BackupPhase.h"
#include "Platform/Keelson/ConfigurationViewModel.h"
#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"
#include "Platform/Keelson/KLBackupOptions.h"
#include "Platform/Keelson/KLFileSizeString.h"
#include "Platform/Keelson/LimitedKeelsondConnection.h"
#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/Log/StringFormat.h"

#include <algorithm>
#include <cmath>

namespace kl {

namespace {

// Turns the values that describe backups, volumes and exclusions into text, and builds some of
// them from raw input. A status dictionary becomes a BackupPhase through fromStatus, while volume
// details are moved into a VolumeViewModel by one factory per case. Text then leaves in two forms:
// localized wording through KLLocalizedString for display, and fixed English from the
// description() methods, which embed one another where values nest. The small helpers at the top
// guard those texts against absent strings and negative sizes.
std::string optionalText(const std::optional<std::string>& text) {
    return text ? "“" + *text + "”" : std::string("-");
}

// Lowercases byte by byte, so in the "C" locale only ASCII letters change: "É" and "é" stay
// different. The cast to unsigned char is needed because std::tolower is undefined for negative
// values, which the bytes of UTF-8 text can be.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A negative count is shown as 0; cast directly, -1 would become the largest uint64_t and read as
// an enormous size.
std::string bytes(int64_t count) {
    return KLFileSizeString(count < 0 ? 0 : static_cast<uint64_t>(count));
}

} // namespace

// --- KLBackupOptions ---

std::string KLBackupOptions::description() const {
    std::string text = "[";
    auto add = [&](const char* name) {
        // The opening bracket alone has length 1, so a separator goes in only from the second
        // entry on.
        if (text.size() > 1)
            text += ", ";
        text += name;
    };
    if (contains(suppressRotation))
        add("suppressRotation");
    if (contains(forceConsistencyScan))
        add("forceConsistencyScan");
    // Bits that neither named option covers are kept visible as one hexadecimal entry: a remainder
    // of 16 is added as "0x10".
    const uint64_t unknown = rawValue & ~(suppressRotation.rawValue | forceConsistencyScan.rawValue);
    if (unknown)
        add(("0x" + stringWithFormat("%lX", static_cast<long>(unknown))).c_str());
    return text + "]";
}

// --- BackupPhase ---

namespace {

struct PhaseName {
    BackupPhase::Name name;
    std::string_view text;
};
// Read in both directions: backupPhaseNameString looks up the text, fromStatus the enumerator. The
// texts are matched exactly against the status dictionary, so they must not be localized or
// reworded here alone, and a phase without a row cannot be parsed.
constexpr PhaseName kPhaseNames[] = {
    {BackupPhase::Name::starting, "Starting"}, {BackupPhase::Name::preparing, "Preparing"},
    {BackupPhase::Name::copying, "Copying"},   {BackupPhase::Name::finishing, "Finishing"},
    {BackupPhase::Name::thinning, "Thinning"}, {BackupPhase::Name::verifying, "Verifying"},
    {BackupPhase::Name::stopping, "Stopping"},
};

} // namespace

// A value without a row in the table yields "Starting" instead of an empty text.
std::string_view backupPhaseNameString(BackupPhase::Name name) {
    for (const auto& entry : kPhaseNames)
        if (entry.name == name)
            return entry.text;
    return "Starting";
}

std::string_view backupActivityString(BackupPhase::Activity activity) {
    return activity == BackupPhase::Activity::healthCheck ? "HealthCheck" : "Backup";
}

// Activity and Name are required and case-sensitive: if either is missing or unknown, there is no
// phase at all. The remaining entries are optional, and a bad one costs only its own field.
std::optional<BackupPhase> BackupPhase::fromStatus(const Dictionary& phase) {
    BackupPhase result;
    const std::string* activity = phase.value("Activity").string();
    if (activity && *activity == "HealthCheck")
        result.activity = Activity::healthCheck;
    else if (activity && *activity == "Backup")
        result.activity = Activity::backup;
    else
        return std::nullopt;
    const std::string* name = phase.value("Name").string();
    if (!name)
        return std::nullopt;
    bool known = false;
    for (const auto& entry : kPhaseNames) {
        if (entry.text == *name) {
            result.name = entry.name;
            known = true;
        }
    }
    if (!known)
        return std::nullopt;
    // Both ends are allowed, so 0 and 1 are kept while 1.2 is dropped. NaN fails both comparisons
    // and is dropped too.
    if (auto fraction = phase.value("Fraction").real(); fraction && *fraction >= 0 && *fraction <= 1)
        result.totalProgressBarFraction = fraction;
    // A negative count is treated as absent, which makes phaseDescription choose a wording without
    // it; 0 is a real count and is kept.
    auto count = [&](const char* key) -> std::optional<int64_t> {
        auto value = phase.value(key).int64();
        return value && *value >= 0 ? value : std::nullopt;
    };
    result.bytesDone = count("BytesDone");
    result.bytesTotal = count("BytesTotal");
    result.filesDone = count("FilesDone");
    result.filesTotal = count("FilesTotal");
    result.startedAt = phase.value("StartedAt").date();
    return result;
}

std::string BackupPhase::phaseDescription(UIComponent component) const {
    // The menu extra gets the wording without totals.
    const bool shortForm = component == UIComponent::menuExtra;
    switch (name) {
    case Name::starting:
        return activity == Activity::healthCheck ? KLLocalizedString("Starting verification…", "Backup phase")
                                                 : KLLocalizedString("Starting backup…", "Backup phase");
    case Name::preparing:
        return KLLocalizedString("Preparing backup…", "Backup phase");
    case Name::copying:
        // The tests ask whether a count is present, not whether it is above zero. With both counts
        // the text is "done of total"; with only the done count, or in the menu extra, it is the
        // done size alone; a total by itself is not shown.
        if (bytesDone && bytesTotal && !shortForm)
            return stringWithFormat(
                KLLocalizedString("Backing up: %@ of %@", "Backup phase: bytes done of total"),
                bytes(*bytesDone), bytes(*bytesTotal));
        if (bytesDone)
            return stringWithFormat(KLLocalizedString("Backing up: %@", "Backup phase: bytes done"),
                                    bytes(*bytesDone));
        return KLLocalizedString("Backing up…", "Backup phase");
    case Name::finishing:
        return KLLocalizedString("Finishing backup…", "Backup phase");
    case Name::thinning:
        return KLLocalizedString("Cleaning up…", "Backup phase: old backups are deleted");
    case Name::verifying:
        // There is no middle form here as there is for copying: without both counts, or in the
        // menu extra, the plain sentence is used.
        if (filesDone && filesTotal && !shortForm)
            return stringWithFormat(KLLocalizedString("Verifying backups: %@ of %@ files", "Backup phase"),
                                    std::to_string(*filesDone), std::to_string(*filesTotal));
        return KLLocalizedString("Verifying backups…", "Backup phase");
    case Name::stopping:
        return KLLocalizedString("Stopping…", "Backup phase");
    }
    return {};
}

std::string BackupPhase::description() const {
    std::string text = "BackupPhase(" + std::string(backupActivityString(activity)) + " " +
                       std::string(backupPhaseNameString(name));
    // %f prints six decimals, so half way through copying reads "BackupPhase(Backup Copying
    // 0.500000)".
    if (totalProgressBarFraction)
        text += stringWithFormat(" %f", *totalProgressBarFraction);
    return text + ")";
}

// --- VolumeViewModel ---

VolumeViewModel VolumeViewModel::local(LocalVolumeInfo info) {
    // The factories fill only the kind, the id, the mounted state and the matching info; name,
    // size line, server name, icon and quotas keep their defaults until the caller sets them.
    VolumeViewModel model;
    model.kind = Case::local;
    // Copied before info is moved from below; after the move the string's content would be
    // unspecified.
    model.id = info.volumeUUID;
    model.isMounted = true;
    model.localInfo = std::move(info);
    return model;
}

VolumeViewModel VolumeViewModel::network(NetworkVolumeInfo info) {
    VolumeViewModel model;
    model.kind = Case::network;
    model.id = info.urlForRemounting.absoluteString();
    // Taken once, here: a later change to networkInfo's mount point does not update it.
    model.isMounted = info.mountPoint.has_value();
    model.networkInfo = std::move(info);
    return model;
}

VolumeViewModel VolumeViewModel::brindleDisk(BrindleDiskVolumeInfo info) {
    VolumeViewModel model;
    model.kind = Case::brindleDisk;
    model.id = info.brindleDiskURL.absoluteString();
    model.isMounted = info.mountPoint.has_value();
    model.brindleDiskInfo = std::move(info);
    return model;
}

VolumeViewModel VolumeViewModel::networkAndBrindleDisk(NetworkVolumeInfo network,
                                                       BrindleDiskVolumeInfo brindleDisk) {
    VolumeViewModel model;
    model.kind = Case::networkAndBrindleDisk;
    // The same id that brindleDisk() gives this disk, so the id does not change when the disk is
    // also found as an ordinary share.
    model.id = brindleDisk.brindleDiskURL.absoluteString();
    // Being mounted by either route is enough.
    model.isMounted = network.mountPoint.has_value() || brindleDisk.mountPoint.has_value();
    model.networkInfo = std::move(network);
    model.brindleDiskInfo = std::move(brindleDisk);
    return model;
}

VolumeSizeLine VolumeSizeLine::localDisk(int64_t bytes, bool internal) {
    VolumeSizeLine line;
    line.form = Form::localDisk;
    line.bytes = bytes;
    line.internal = internal;
    return line;
}

VolumeSizeLine VolumeSizeLine::networkShare(std::optional<int64_t> bytes) {
    VolumeSizeLine line;
    line.form = Form::networkShare;
    line.bytes = bytes;
    return line;
}

std::string VolumeSizeLine::text() const {
    // An absent or negative size counts as 0, which keeps the cast to unsigned from wrapping.
    const auto size = [this] {
        return KLFileSizeString(static_cast<uint64_t>(std::max<int64_t>(bytes.value_or(0), 0)));
    };
    switch (form) {
    case Form::text:
        return fixed;
    case Form::localDisk:
        return stringWithFormat(
            KLLocalizedString("%@, %@", "Size and kind of a volume: 500 GB, external disk"), size(),
            internal ? KLLocalizedString("internal disk", "Kind of a local volume")
                     : KLLocalizedString("external disk", "Kind of a local volume"));
    case Form::networkShare:
        // Only an absent size drops the number; a known size of 0 is still printed.
        return bytes ? stringWithFormat(KLLocalizedString("%@, network share", "Size of a network share"),
                                        size())
                     : KLLocalizedString("Network share", "Kind of a network share");
    }
    return fixed;
}

std::string VolumeViewModel::description() const {
    // Indexed by the enumerator's numeric value, so the order must match VolumeViewModel::Case:
    // networkAndBrindleDisk is 3 and picks the last text. A new case needs its text at the same
    // position.
    static constexpr const char* kCases[] = {"local", "network", "brindleDisk", "networkAndBrindleDisk"};
    return "VolumeViewModel(" + std::string(kCases[static_cast<int>(kind)]) + " id: " + id + " name: “" +
           name + "” server: " + optionalText(serverName) + (isMounted ? " mounted" : "") + ")";
}

// --- NextBackup ---

std::string NextBackup::localizedDescription(UIComponent) const {
    switch (kind) {
    case Kind::scheduled: {
        // A scheduled backup may have no date yet, so this check must come before the date is
        // dereferenced below.
        if (!date)
            return KLLocalizedString("Soon", "Next backup: time not known yet");
        DateFormatter formatter;
        formatter.setDateStyle(DateFormatter::Style::Medium);
        formatter.setTimeStyle(DateFormatter::Style::Short);
        // Days close to now are worded relatively, such as "Today" or "Tomorrow", where the locale
        // has such words.
        formatter.setDoesRelativeDateFormatting(true);
        return formatter.stringFromDate(*date);
    }
    case Kind::whenDestinationAvailable:
        return KLLocalizedString("When the disk is connected", "Next backup: waiting for the destination");
    case Kind::automaticBackupsOff:
        return KLLocalizedString("Automatic backups off", "Next backup: backups only by hand");
    }
    return {};
}

std::string NextBackup::localizedDescription(const std::optional<NextBackup>& nextBackup,
                                             UIComponent component) {
    // No value at all means nothing is scheduled, which is worded differently from automatic
    // backups being off.
    if (!nextBackup)
        return KLLocalizedString("None", "Next backup: none scheduled");
    return nextBackup->localizedDescription(component);
}

std::string NextBackup::description() const {
    switch (kind) {
    case Kind::scheduled:
        return "NextBackup(" + (date ? date->description() : std::string("soon")) + ")";
    case Kind::whenDestinationAvailable:
        return "NextBackup(when available)";
    case Kind::automaticBackupsOff:
        return "NextBackup(automatic backups off)";
    }
    return "NextBackup";
}

// --- DestinationViewModel ---

void DestinationViewModel::markLastBackupSucceeded() {
    // The error and the result code are cleared together, since description() prints them
    // independently and would otherwise show a result of 0 beside an old error.
    errorAcknowledgedAt = Date::now();
    userVisibleError.reset();
    lastBackupResultCode = 0;
}

// Changes no field of the model: the last phase, result code and error stay as they were when the
// request is handed on.
Task<void> DestinationViewModel::startBackup() const {
    return LimitedKeelsondConnection::startBackup(destinationID, std::nullopt, startBackupOptions);
}

std::string DestinationViewModel::description() const {
    std::string text = "DestinationViewModel(" + destinationID + " “" + displayName + "”";
    text += kind.isNetworkDestination() ? " network" : " local";
    if (lastPhase)
        text += " " + lastPhase->description();
    text += " result: " + std::to_string(lastBackupResultCode);
    // Only the domain and code are printed, not the error's message.
    if (userVisibleError)
        text += " error: " + userVisibleError->domain() + " " + std::to_string(userVisibleError->code());
    return text + ")";
}

// --- ConfigurationViewModel ---

std::string ConfigurationViewModel::description() const {
    std::string text = "ConfigurationViewModel(interval: ";
    // An absent interval prints "-", which keeps it distinct from 0, printed as "0.000000".
    text += automaticBackupsInterval ? stringWithFormat("%f", *automaticBackupsInterval) : std::string("-");
    text += flags.contains(Flags::backUpOnBattery) ? " onBattery" : "";
    text += " restricted: " + std::to_string(restrictedSettings.rawValue);
    // Both branches supply the closing parenthesis.
    text += enablePerDestinationExclusions ? " perDestinationExclusions)" : ")";
    return text;
}

// --- ExcludedItemViewModel ---

std::string ExcludedItemViewModel::description() const {
    // An exclusion without a destination UUID applies to "all"; " fixed" marks an item whose
    // eligibleForBackup is false.
    return "ExcludedItemViewModel(" + url.description() +
           " destination: " + (destinationUUID ? *destinationUUID : std::string("all")) +
           (eligibleForBackup ? "" : " fixed") + ")";
}

// Orders by name without regard to ASCII case, so "apple" comes before "Banana", although a plain
// byte comparison would put the capital first. Names that fold alike, such as "Notes" and "notes",
// are ordered by path.
bool operator<(const ExcludedItemViewModel& a, const ExcludedItemViewModel& b) {
    const std::string nameA = folded(a.displayName), nameB = folded(b.displayName);
    if (nameA != nameB)
        return nameA < nameB;
    if (a.url.path() != b.url.path())
        return a.url.path() < b.url.path();
    // The last tie-break separates exclusions of one path for different destinations; an empty
    // optional sorts before any value, so the one for all destinations comes first.
    return a.destinationUUID < b.destinationUUID;
}

} // namespace kl
