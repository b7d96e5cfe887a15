#include "Apps/World/WorldCommands.h"

#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/WorldError.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace kl::worldtool {

namespace fs = std::filesystem;
using namespace kl::world;

namespace {

constexpr double kDemoBackupInterval = 3600;

void writeFile(const fs::path& path, std::string_view contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// A small home folder: a few documents, pictures and a hidden cache, enough to back up and exclude.
void writeHomeFolder(const fs::path& home) {
    writeFile(home / "Documents" / "Notes.txt", "Things to remember:\n- back up before travelling\n");
    writeFile(home / "Documents" / "Budget 2026.csv", "month,amount\nJanuary,1200\nFebruary,1150\n");
    writeFile(home / "Documents" / "Projects" / "Keel" / "plan.md", "# Plan\n\n1. Sketch\n2. Build\n");
    writeFile(home / "Pictures" / "Harbour.ppm", "P3\n2 2\n255\n0 0 255  0 128 255\n0 64 128  255 255 255\n");
    writeFile(home / "Music" / "Playlist.m3u", "#EXTM3U\nsea-shanty.ogg\n");
    writeFile(home / "Downloads" / "installer-notes.txt", "Downloaded files are often excluded.\n");
    writeFile(home / ".cache" / "thumbnails" / "index", "cache");
}

bool fail(Error* error, const Error& cause) {
    if (error)
        *error = cause;
    return false;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty())
            text += separator;
        text += item;
    }
    return text;
}

std::string rightName(AccessRight right) {
    switch (right) {
    case AccessRight::None:
        return "none";
    case AccessRight::ReadOnly:
        return "read-only";
    case AccessRight::ReadWrite:
        return "read-write";
    }
    return "none";
}

void showVolume(const World& world, const VolumeRecord& volume, const std::string& indent,
                std::ostream& out) {
    const FileSystemInfo* info = fileSystemForPersonality(volume.personality);
    out << indent << volume.device << "  “" << volume.name << "”  "
        << (info ? std::string(info->displayName) : volume.personality);
    std::vector<std::string> facts = volume.roles;
    if (volume.readOnly)
        facts.push_back("read-only");
    if (volume.encrypted)
        facts.push_back("encrypted");
    if (volume.quota)
        facts.push_back("quota " + formatSize(*volume.quota));
    if (!facts.empty())
        out << "  (" << joined(facts, ", ") << ")";
    if (volume.mountName)
        out << "  mounted at " << world.relativeName(volumeMountPoint(world, volume));
    else
        out << "  not mounted";
    out << "\n" << indent << "    UUID " << volume.uuid << "\n";
}

} // namespace

std::optional<int64_t> parseSize(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    size_t used = 0;
    double number = 0;
    try {
        number = std::stod(text, &used);
    } catch (...) {
        return std::nullopt;
    }
    const std::string unit = text.substr(used);
    double factor = 1;
    if (unit == "K" || unit == "KB")
        factor = 1e3;
    else if (unit == "M" || unit == "MB")
        factor = 1e6;
    else if (unit == "G" || unit == "GB")
        factor = 1e9;
    else if (unit == "T" || unit == "TB")
        factor = 1e12;
    else if (!unit.empty())
        return std::nullopt;
    const double bytes = number * factor;
    if (!(bytes > 0) || bytes > 9e18)
        return std::nullopt;
    return static_cast<int64_t>(std::llround(bytes));
}

std::optional<int64_t> parseInteger(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used, 0);
        if (used != text.size())
            return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

std::string formatSize(int64_t bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    char text[64];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

const std::vector<FaultPoint>& knownFaultPoints() {
    static const std::vector<FaultPoint> points = {
        {"DiskManagement", "sessionCreate", "no disk session can be made"},
        {"DiskManagement", "managerCreate", "no disk manager can be made"},
        {"DiskManagement", "diskFromVolumePath", "no disk for a mount point"},
        {"DiskManagement", "diskFromDeviceName", "no disk for a device name"},
        {"DiskManagement", "erase", "erasing finishes with ERROR"},
        {"DiskManagement", "erase.start", "erasing does not start"},
        {"DiskManagement", "partition", "repartitioning finishes with ERROR"},
        {"DiskManagement", "partition.start", "repartitioning does not start"},
        {"DiskManagement", "addVolume", "adding a container volume finishes with ERROR"},
        {"DiskManagement", "addVolume.start", "adding a container volume does not start"},
        {"DiskManagement", "deleteVolume", "deleting a container volume finishes with ERROR"},
        {"DiskManagement", "deleteVolume.start", "deleting a container volume does not start"},
        {"DiskManagement", "destroyLogicalVolumeGroup",
         "destroying a logical volume group finishes with ERROR"},
        {"DiskManagement", "destroyLogicalVolumeGroup.start",
         "destroying a logical volume group does not start"},
        {"DiskManagement", "containerForVolume", "lookup fails"},
        {"DiskManagement", "containerForPhysicalStore", "lookup fails"},
        {"DiskManagement", "volumesForContainer", "lookup fails"},
        {"DiskManagement", "logicalVolumeForDisk", "lookup fails"},
        {"DiskManagement", "physicalVolumesForGroup", "lookup fails"},
        {"DiskManagement", "mount", "mounting a volume fails"},
        {"DiskManagement", "unmount", "unmounting a volume fails"},
        {"NetConnect", "openSession.start", "a sign-in does not start"},
        {"NetConnect", "openSession", "a sign-in ends with status ERROR"},
        {"NetConnect", "mount.start", "a mount does not start"},
        {"NetConnect", "mount", "a mount ends with status ERROR"},
        {"NetConnect", "closeSession", "closing a session fails"},
        {"NetConnect", "unmount", "unmounting a share fails"},
        {"NetConnect", "checkAccess", "the access check of a mount says no"},
        {"NetConnect", "configureReconnect", "setting a mount's reconnect behaviour fails"},
        {"keelsond", "backup", "the next backup ends with result code ERROR, writing nothing"},
        {"keelsond", "backup.DESTINATION-ID", "the same for one destination's next backup"},
    };
    return points;
}

bool isKnownFaultPoint(const std::string& service, const std::string& operation) {
    for (const FaultPoint& point : knownFaultPoints())
        if (service == point.service && operation == point.operation)
            return true;
    // The daemon's per-destination point carries the destination's ID.
    return service == "keelsond" && operation.starts_with("backup.") && operation.size() > 7;
}

std::optional<std::string> readPassword(const std::string& prompt) {
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::cerr << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << "\n";
    }
    if (!got)
        return std::nullopt;
    return line;
}

bool createDemo(const fs::path& directory, const DemoOptions& options, std::ostream& out, Error* error) {
    std::error_code code;
    if (fs::exists(directory, code) && (!fs::is_directory(directory, code) || !fs::is_empty(directory, code)))
        return fail(error, worldError(WorldErrorCode::AlreadyExists,
                                      "“" + directory.string() +
                                          "” exists and is not empty; the demo needs a new folder."));
    const fs::path parent = directory.parent_path().empty() ? fs::path(".") : directory.parent_path();
    fs::create_directories(parent, code);
    const fs::path building =
        parent / ("." + directory.filename().string() + ".building-" + std::to_string(::getpid()));
    fs::remove_all(building, code);

    struct Cleanup {
        fs::path path;
        bool keep = false;
        ~Cleanup() {
            if (!keep) {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        }
    } cleanup{building};

    WorldDescription description;
    description.computerName = options.computerName;
    description.operationStepSeconds = options.stepSeconds;
    auto world = World::create(building, description, error);
    if (!world)
        return false;

    std::vector<std::pair<std::string, std::string>> generated;
    auto passwordFor = [&](const std::optional<std::string>& given, const std::string& label) {
        if (given)
            return *given;
        std::string made = generatePassword();
        generated.emplace_back(label, made);
        return made;
    };
    const std::string sharePassword =
        passwordFor(options.sharePassword, "file server account “" + options.user + "”");
    const std::string stationPassword = passwordFor(options.stationPassword, "base station disk");
    const std::string adminPassword = passwordFor(options.adminPassword, "administrator");

    // The computer's own disk: a read-only system volume and the data volume with the user's home folder.
    auto internal =
        addDisk(*world,
                {.mediaName = "Internal SSD",
                 .size = 1'000'000'000'000,
                 .internal = true,
                 .protocol = "PCI",
                 .layout = NewDisk::Layout::Container,
                 .volumes = {{.name = "Keelson HD", .roles = {kVolumeRoleSystem}, .readOnly = true},
                             {.name = "Data", .roles = {kVolumeRoleData}}}},
                error);
    if (!internal)
        return false;
    writeFile(world->volumesDirectory() / "Keelson HD" / "System" / "version.txt",
              "Keelson demo system 1.0\n");
    writeHomeFolder(world->volumesDirectory() / "Data" / "Users" / options.user);

    // An old drive with a legacy partition map and file system: it needs repartitioning and erasing.
    if (!addDisk(*world,
                 {.mediaName = "Old Drive",
                  .size = 320'000'000'000,
                  .scheme = PartitionScheme::MBR,
                  .volumes = {{.name = "OLD DRIVE", .personality = std::string(kFAT32Personality)}}},
                 error))
        return false;
    writeFile(world->volumesDirectory() / "OLD DRIVE" / "Holiday 2019" / "readme.txt",
              "Old photos were here.\n");

    // A drive with the container file system and data on it: a backup volume goes beside the data.
    if (!addDisk(*world,
                 {.mediaName = "Media Drive",
                  .size = 2'000'000'000'000,
                  .protocol = "Thunderbolt",
                  .layout = NewDisk::Layout::Container,
                  .volumes = {{.name = "Media"}}},
                 error))
        return false;
    writeFile(world->volumesDirectory() / "Media" / "Films" / "list.txt", "A film or two.\n");

    // A drive that holds backups already.
    if (!addDisk(*world,
                 {.mediaName = "Backup Drive",
                  .size = 4'000'000'000'000,
                  .layout = NewDisk::Layout::Container,
                  .volumes = {{.name = "Keelson Backups", .roles = {kVolumeRoleBackup}}}},
                 error))
        return false;
    writeFile(world->volumesDirectory() / "Keelson Backups" / "Backups" / options.computerName /
                  "2026-12-01-090000" / "manifest.txt",
              "A backup made before the demo.\n");

    // A file server with a share that needs signing in and one on the legacy protocol, and a base station.
    if (!addServer(
            *world,
            {.host = "nas.local", .displayName = "Office NAS", .accounts = {{options.user, sharePassword}}},
            error))
        return false;
    ShareRecord backups;
    backups.name = "Backups";
    backups.protocols = {kSMBScheme};
    backups.access = {{options.user, AccessRight::ReadWrite}};
    backups.capacity = 8'000'000'000'000;
    ShareRecord archive;
    archive.name = "Archive";
    archive.protocols = {kLegacyProtocolScheme};
    archive.access = {{options.user, AccessRight::ReadWrite}};
    archive.reconnectConfigurable = false;
    if (!addShare(*world, "nas.local", backups, error) || !addShare(*world, "nas.local", archive, error))
        return false;
    if (!addServer(*world,
                   {.host = "station.local",
                    .displayName = "Base Station",
                    .kind = ServerRecord::Kind::BaseStation,
                    .macAddress = "02:4B:45:45:4C:01",
                    .passwordOnly = true,
                    .accounts = {{"station", stationPassword}}},
                   error))
        return false;
    ShareRecord stationDisk;
    stationDisk.name = "Station Disk";
    stationDisk.protocols = {kSMBScheme, kLegacyProtocolScheme};
    stationDisk.access = {{"station", AccessRight::ReadWrite}};
    if (!addShare(*world, "station.local", stationDisk, error))
        return false;
    if (!world->setAdminPassword(adminPassword, error))
        return false;

    // Automatic backups are on, every hour, as on a new computer: a disk that is set up gets its first
    // backup without being asked for it.
    KLConfiguration configuration(std::make_shared<WorldUserUtilities>(world), world);
    if (!configuration.setAutomaticBackupsInterval(kDemoBackupInterval, error) || !configuration.save(error))
        return false;

    // Into place in one step.
    if (fs::exists(directory, code))
        fs::remove(directory, code); // the empty folder checked above
    fs::rename(building, directory, code);
    if (code)
        return fail(error, worldError(WorldErrorCode::WriteFailed, "Could not move the demo world into “" +
                                                                       directory.string() +
                                                                       "”: " + code.message() + "."));
    cleanup.keep = true;

    out << "Made the demo world in " << directory.string() << "\n";
    if (!generated.empty()) {
        out << "Generated passwords (shown once; keep them):\n";
        for (const auto& [label, password] : generated)
            out << "  " << label << ": " << password << "\n";
    }
    return true;
}

void show(const World& world, std::ostream& out) {
    Error error;
    const auto description = world.description(&error);
    out << "World " << world.root().string() << "\n";
    if (!description) {
        out << "  " << error.localizedDescription() << "\n";
        return;
    }
    out << "  format " << description->version << "\n";
    out << "  computer name: "
        << (description->computerName.empty() ? "(the host name)" : description->computerName) << "\n";
    if (description->battery)
        out << "  battery: " << (description->battery->present ? "present" : "absent") << ", "
            << (description->battery->onBattery ? "on battery" : "on power") << "\n";
    else
        out << "  battery: as the machine says\n";
    char bits[32];
    std::snprintf(bits, sizeof bits, "0x%llX",
                  static_cast<unsigned long long>(description->restrictedSettings));
    out << "  restricted settings: " << bits << "\n";
    out << "  administrator password: " << (world.hasAdminPassword() ? "set" : "not set") << "\n";
    out << "  pause between progress steps: " << description->operationStepSeconds << " s\n";

    out << "\nDisks\n";
    const auto disks = loadDisks(world, &error);
    if (!disks) {
        out << "  " << error.localizedDescription() << "\n";
    } else if (disks->disks.empty()) {
        out << "  none\n";
    } else {
        for (const DiskRecord& disk : disks->disks) {
            out << "  " << disk.device << "  “" << disk.mediaName << "”  " << formatSize(disk.size) << "  "
                << (disk.internal ? "internal" : "external") << " " << disk.protocol << "  "
                << partitionSchemeName(disk.scheme) << "\n";
            for (const PartitionRecord& partition : disk.partitions) {
                out << "    " << partition.device << "  " << partitionContentName(partition.content) << "  "
                    << formatSize(partition.size) << "\n";
                if (partition.volume)
                    showVolume(world, *partition.volume, "      ", out);
                if (partition.container) {
                    out << "      container " << partition.container->device << "\n";
                    for (const VolumeRecord& volume : partition.container->volumes)
                        showVolume(world, volume, "        ", out);
                }
            }
            for (const LogicalVolumeGroupRecord& group : disk.logicalVolumeGroups) {
                out << "    logical volume group “" << group.name << "” " << group.uuid << " on "
                    << joined(group.physicalVolumes, ", ") << "\n";
                for (const VolumeRecord& volume : group.logicalVolumes)
                    showVolume(world, volume, "      ", out);
            }
        }
    }

    out << "\nNetwork\n";
    const auto servers = loadServers(world, &error);
    if (!servers) {
        out << "  " << error.localizedDescription() << "\n";
    } else if (servers->empty()) {
        out << "  none\n";
    } else {
        for (const ServerRecord& server : *servers) {
            out << "  " << server.host << "  “" << server.displayName << "”  "
                << (server.kind == ServerRecord::Kind::BaseStation ? "base station " + server.macAddress
                                                                   : std::string("file server"))
                << (server.passwordOnly ? "  (password only)" : "") << "\n";
            std::vector<std::string> users;
            for (const AccountRecord& account : server.accounts)
                users.push_back(account.user);
            out << "    accounts: " << (users.empty() ? "none" : joined(users, ", ")) << "\n";
            for (const ShareRecord& share : server.shares) {
                out << "    share “" << share.name << "”  " << joined(share.protocols, ", ");
                for (const auto& [user, right] : share.access)
                    out << "  " << user << ": " << rightName(right);
                out << "  guest: " << rightName(share.guestAccess);
                out << "  backup disk images: " << (share.supportsBackupDiskImages ? "yes" : "no");
                out << "  reconnect settings: " << (share.reconnectConfigurable ? "yes" : "no");
                if (share.capacity)
                    out << "  capacity " << formatSize(*share.capacity);
                if (share.mount)
                    out << "  mounted at " << world.relativeName(shareMountPoint(world, share)) << " by "
                        << (share.mount->user.empty() ? std::string("a guest") : share.mount->user);
                out << "\n";
            }
        }
    }

    out << "\nInjected faults\n";
    const auto faults = world.faults(&error);
    if (!faults)
        out << "  " << error.localizedDescription() << "\n";
    else if (faults->empty())
        out << "  none\n";
    else
        for (const Fault& fault : *faults)
            out << "  " << fault.service << " " << fault.operation << ": error " << fault.error << ", "
                << fault.remaining << " more time" << (fault.remaining == 1 ? "" : "s") << "\n";
}

} // namespace kl::worldtool
