/*
 * Builds, reads and edits the record of one backup destination, whose stored form is a dictionary.
 * A record starts either from a mounted volume or share looked up in the configuration's world, or
 * from a stored dictionary that is checked for an ID and a kind. The ID and the kind are also held
 * as fields beside the dictionary, and both ways of making a record fill them to match. The other
 * getters and setters work straight on the dictionary, so dictionary() is current after every
 * change.
 */
#include "Platform/Keelson/BackupDestination.h"

#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Keelson/WorldVolumes.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/World/World.h"

#include <cmath>

namespace kl {

namespace {

constexpr char kTag[] = "BackupDestination";

Error destinationError(BackupDestinationErrorCode code, std::string debugDescription) {
    Dictionary userInfo;
    userInfo.set(kDebugDescriptionKey, std::move(debugDescription));
    return Error(kBackupDestinationErrorDomain, code, std::move(userInfo));
}

// The match is exact, case included. An unknown name gives nothing instead of a default, which
// lets fromDictionary refuse the record.
std::optional<BackupDestination::Kind> kindFromName(std::string_view name) {
    if (name == kDestinationKindLocal)
        return BackupDestination::Kind::local;
    if (name == kDestinationKindNetwork)
        return BackupDestination::Kind::network;
    if (name == kDestinationKindBrindleDisk)
        return BackupDestination::Kind::brindleDisk;
    return std::nullopt;
}

// A missing key, a value that is not a string and an empty string all read as absent, so callers
// have one case to handle.
std::optional<std::string> stringEntry(const Dictionary& dictionary, std::string_view key) {
    if (const std::string* value = dictionary.value(key).string(); value && !value->empty())
        return *value;
    return std::nullopt;
}

// An empty string erases the key just as no value does. This keeps a cleared entry out of the
// stored form, where operator== would otherwise see a difference between empty and missing.
void setOrErase(Dictionary& dictionary, std::string_view key, const std::optional<std::string>& value) {
    if (value && !value->empty())
        dictionary.set(key, *value);
    else
        dictionary.erase(key);
}

} // namespace

std::string_view backupDestinationKindName(BackupDestination::Kind kind) {
    switch (kind) {
    case BackupDestination::Kind::local:
        return kDestinationKindLocal;
    case BackupDestination::Kind::network:
        return kDestinationKindNetwork;
    case BackupDestination::Kind::brindleDisk:
        return kDestinationKindBrindleDisk;
    }
    // Reached only by a value outside the enumeration, since each named kind returns from the
    // switch.
    return kDestinationKindLocal;
}

std::optional<BackupDestination>
BackupDestination::initNewDestinationWithMountPoint(const URL& mountPoint,
                                                    const KLConfiguration& configuration, Error* error) {
    // Every refusal goes through here: the reason is logged even when the caller passed no error
    // pointer, and the empty result can be returned directly.
    auto refuse = [&](std::string why) -> std::optional<BackupDestination> {
        KLLog::error(kTag, "Cannot make a destination at " + mountPoint.description() + ": " + why);
        if (error)
            *error = destinationError(BackupDestinationErrorCode::NotAMountPoint, std::move(why));
        return std::nullopt;
    };
    if (!mountPoint.isFileURL())
        return refuse("not a file URL");
    Error worldError;
    auto world = configuration.world(&worldError);
    if (!world)
        return refuse("no world: " + worldError.description());
    auto volumes = WorldVolumes::load(*world, &worldError);
    if (!volumes)
        return refuse(worldError.description());

    // Only what the world has mounted can be looked up, so a path elsewhere is never written to or kept.
    const std::filesystem::path path(mountPoint.path());
    // The record is filled in before the mount is looked up. A later refusal just drops this local
    // value, ID included, as nothing has been stored yet.
    BackupDestination destination;
    Dictionary& d = destination._dictionary;
    destination._destinationID = world::newVolumeUUID();
    d.set(kDestinationIDKey, destination._destinationID);
    if (const auto* local = volumes->localVolumeAt(path)) {
        if (local->volume.readOnly)
            return refuse("the volume is read-only");
        destination._kind = Kind::local;
        d.set(kDestinationKindKey, kDestinationKindLocal);
        d.set(kDestinationVolumeUUIDKey, local->volume.uuid);
        d.set(kDestinationVolumeNameKey, local->volume.name);
        if (!local->fileSystemType.empty())
            d.set(kDestinationFilesystemTypeNameKey, local->fileSystemType);
        // A new record trusts exactly one volume, the one it was made on.
        d.set(kDestinationTrustedUUIDsKey, Array{Value(local->volume.uuid)});
    } else if (const auto* share = volumes->shareMountedAt(path)) {
        // The share decides the kind: a base station makes a brindleDisk record, any other share a
        // network one. The MAC address further down is kept only for a base station that reports
        // one.
        destination._kind = share->isBaseStation() ? Kind::brindleDisk : Kind::network;
        d.set(kDestinationKindKey, std::string(backupDestinationKindName(destination._kind)));
        d.set(kDestinationNetworkURLKey, share->urlForRemounting.absoluteString());
        d.set(kDestinationVolumeNameKey, share->share.name);
        if (share->isBaseStation() && !share->server.macAddress.empty())
            d.set(kDestinationBrindleMACAddressKey, share->server.macAddress);
    } else {
        return refuse("no volume or share of the world is mounted there");
    }
    d.set(kDestinationHostUUIDKey,
          KLSystemInformation::hostUUID(world.get(), KLSystemInformation::kMachineIDFile));
    return destination;
}

std::optional<BackupDestination> BackupDestination::fromDictionary(const Dictionary& dictionary,
                                                                   Error* error) {
    auto id = stringEntry(dictionary, kDestinationIDKey);
    if (!id) {
        if (error)
            *error =
                destinationError(BackupDestinationErrorCode::InvalidRecord, "a destination without an ID");
        return std::nullopt;
    }
    // Records written before kinds were stored are local.
    Kind kind = Kind::local;
    // A missing kind falls back to local, but a kind that is present must be a known string. A
    // number stored there, or a name such as "local" in lower case, refuses the record.
    if (const Value* stored = dictionary.find(kDestinationKindKey)) {
        const std::string* name = stored->string();
        auto known = name ? kindFromName(*name) : std::nullopt;
        if (!known) {
            if (error)
                *error = destinationError(BackupDestinationErrorCode::InvalidRecord,
                                          "the destination " + *id + " has an unknown kind " +
                                              stored->description());
            return std::nullopt;
        }
        kind = *known;
    }
    BackupDestination destination;
    destination._destinationID = std::move(*id);
    destination._kind = kind;
    // The whole dictionary is copied, not just the known keys, so unknown entries survive being
    // read and saved again.
    destination._dictionary = dictionary;
    return destination;
}

std::optional<URL> BackupDestination::networkURL() const {
    // A local record answers none even if its dictionary happens to hold a URL entry.
    if (_kind == Kind::local)
        return std::nullopt;
    if (auto text = stringEntry(_dictionary, kDestinationNetworkURLKey))
        return URL::parse(*text);
    return std::nullopt;
}

std::optional<std::string> BackupDestination::volumeUUID() const {
    return stringEntry(_dictionary, kDestinationVolumeUUIDKey);
}

std::optional<std::string> BackupDestination::volumeName() const {
    return stringEntry(_dictionary, kDestinationVolumeNameKey);
}

void BackupDestination::setLastKnownEncryptionState(int64_t state) {
    if (state < 0 || state > 2) {
        KLLog::error(kTag, "Ignoring an encryption state off the scale: " + std::to_string(state));
        return;
    }
    _dictionary.set(kDestinationEncryptionStateKey, state);
}

std::optional<int64_t> BackupDestination::lastKnownEncryptionState() const {
    return _dictionary.value(kDestinationEncryptionStateKey).int64();
}

void BackupDestination::setQuotaGB(double gigabytes) {
    // Beyond 9.2e9 GB the byte count has no 64-bit value; such a limit is no limit.
    if (!std::isfinite(gigabytes) || gigabytes <= 0 || gigabytes >= 9.2e9) {
        _dictionary.erase(kDestinationQuotaKey);
        return;
    }
    // Rounded to the nearest byte: 1.5 GB is stored as 1500000000. The bound checked above keeps
    // the product under 9.2e18, below the 64-bit maximum of about 9.22e18.
    _dictionary.set(kDestinationQuotaKey, static_cast<int64_t>(std::llround(gigabytes * 1e9)));
}

void BackupDestination::setQuotaInWholeGB(std::optional<int64_t> bytes) {
    constexpr int64_t kOneGigabyte = 1'000'000'000;
    // Integer division drops the remainder: 2999999999 bytes give 2, stored as 2000000000. Below
    // one GB, or with no value, a limit set earlier stays as it was; it is not erased.
    if (bytes && *bytes >= kOneGigabyte)
        setQuotaGB(static_cast<double>(*bytes / kOneGigabyte));
}

std::optional<int64_t> BackupDestination::quotaBytes() const {
    auto bytes = _dictionary.value(kDestinationQuotaKey).int64();
    // A stored zero or negative count reads as no limit. Zero can come from setQuotaGB itself,
    // when a tiny positive amount such as 1e-10 GB rounds down to no bytes.
    if (bytes && *bytes > 0)
        return bytes;
    return std::nullopt;
}

void BackupDestination::setDiskImageKeychainUUID(std::optional<std::string> uuid) {
    setOrErase(_dictionary, kDestinationDiskImageKeychainUUIDKey, uuid);
}

void BackupDestination::setBrindleMACAddress(std::optional<std::string> macAddress) {
    setOrErase(_dictionary, kDestinationBrindleMACAddressKey, macAddress);
}

void BackupDestination::setFilesystemTypeName(std::optional<std::string> name) {
    setOrErase(_dictionary, kDestinationFilesystemTypeNameKey, name);
}

std::string BackupDestination::description() const {
    std::string text =
        "BackupDestination(" + _destinationID + " " + std::string(backupDestinationKindName(_kind));
    if (auto name = volumeName())
        text += " “" + *name + "”";
    if (auto url = networkURL())
        text += " " + url->description();
    return text + ")";
}

} // namespace kl
