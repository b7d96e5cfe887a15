/*
 * Makes a demo world, prints what a world holds, adds backup destinations to it and records the
 * outcome of a backup by hand. Small parsers and name checks turn command-line text into values
 * that are fit for folder names and records. Functions that can fail return false or an empty
 * optional and put the reason into the caller's Error; show prints its errors in place instead.
 * The demo is built in a hidden sibling folder and renamed at the end, so a failed attempt does
 * not leave a half-made world under the wanted name. Destinations are stored through
 * KLConfiguration, while backup outcomes go into the daemon's status record.
 */
#include "Apps/World/WorldCommands.h"

#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/DaemonStatus.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/WorldError.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace kl::worldtool {

namespace fs = std::filesystem;
using namespace kl::world;

namespace {

// In seconds: one hour.
constexpr double kDemoBackupInterval = 3600;

// The result is false in every case, so a bool function can store its error and leave with one
// return statement. Callers that return an optional ignore the result and return nullopt
// themselves. A null error is allowed and drops the cause.
bool fail(Error* error, const Error& cause) {
    if (error)
        *error = cause;
    return false;
}

// Makes the missing folders, then replaces the file's contents.
bool writeFile(const fs::path& path, std::string_view contents, Error* error) {
    std::error_code code;
    fs::create_directories(path.parent_path(), code);
    std::ofstream out;
    // The file is opened only when its folder could be made. A failed open, write or close leaves
    // the stream in a failed state, so one test after close covers all three. The test needs code
    // as well, because a stream that was never opened still counts as good.
    if (!code) {
        out.open(path, std::ios::binary);
        out << contents;
        out.close();
    }
    if (code || !out)
        return fail(error, worldError(WorldErrorCode::WriteFailed,
                                      "Could not write “" + path.filename().string() + "” of the demo" +
                                          (code ? ": " + code.message() : std::string()) + "."));
    return true;
}

// A small home folder: a few documents, pictures and a hidden cache, enough to back up and exclude.
bool writeHomeFolder(const fs::path& home, Error* error) {
    // The chain stops at the first file that cannot be written, so error describes that file and
    // the later ones are not tried.
    return writeFile(home / "Documents" / "Notes.txt", "Things to remember:\n- back up before travelling\n",
                     error) &&
           writeFile(home / "Documents" / "Budget 2026.csv", "month,amount\nJanuary,1200\nFebruary,1150\n",
                     error) &&
           writeFile(home / "Documents" / "Projects" / "Keel" / "plan.md", "# Plan\n\n1. Sketch\n2. Build\n",
                     error) &&
           writeFile(home / "Pictures" / "Harbour.ppm",
                     "P3\n2 2\n255\n0 0 255  0 128 255\n0 64 128  255 255 255\n", error) &&
           writeFile(home / "Music" / "Playlist.m3u", "#EXTM3U\nsea-shanty.ogg\n", error) &&
           writeFile(home / "Downloads" / "installer-notes.txt", "Downloaded files are often excluded.\n",
                     error) &&
           writeFile(home / ".cache" / "thumbnails" / "index", "cache", error);
}

// Shorthand for refusing an argument; like fail it returns false.
bool invalid(Error* error, std::string text) {
    return fail(error, worldError(WorldErrorCode::InvalidArgument, std::move(text)));
}

// What the demo's options become: folder names (the user's home, the computer's backups) and records.
bool checkDemoOptions(const DemoOptions& options, Error* error) {
    if (!isAccountName(options.user))
        return invalid(error, "“" + options.user +
                                  "” is not an account name: 1 to 32 letters, digits, “.”, “_” or “-”, not "
                                  "starting with “.” or “-”.");
    if (!isComputerName(options.computerName))
        return invalid(error, "“" + options.computerName +
                                  "” is not a computer name: one line of at most 63 bytes, without “/”, and "
                                  "not “.” or “..”.");
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // which a test for less than 0 or more than 60 would let through.
    if (!(options.stepSeconds >= 0 && options.stepSeconds <= 60))
        return invalid(error, "The pause between progress steps is 0 to 60 seconds.");
    // A password that was left out is fine, since buildDemo generates one for it. One that was
    // given but is empty is refused here.
    for (const auto* password : {&options.sharePassword, &options.stationPassword, &options.adminPassword})
        if (*password && password->value().empty())
            return invalid(error, "A given password must not be empty.");
    return true;
}

// Puts the separator between items: “a” and “b” with “, ” give “a, b”. An empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const std::string& item : items) {
        // The test looks at the text so far, not at the position, so an empty first item is not
        // followed by a separator.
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
    // Reached only by a value outside the enumeration; it is shown as no access.
    return "none";
}

// Prints one volume in two lines, the second with its UUID. The indent comes from the caller,
// because volumes appear at different depths: directly in a partition, in a container or in a
// logical volume group.
void showVolume(const World& world, const VolumeRecord& volume, const std::string& indent,
                std::ostream& out) {
    // There is no info for a personality the table does not know; the stored name is printed in
    // its place.
    const FileSystemInfo* info = fileSystemForPersonality(volume.personality);
    out << indent << volume.device << "  “" << volume.name << "”  "
        << (info ? std::string(info->displayName) : volume.personality);
    // Starts from a copy of the roles and adds the flags, so that all of them share one pair of
    // brackets, and a volume without facts gets no brackets.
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

// The name becomes a folder under Users in the demo. Refusing a dot at the start also rules out
// “.” and “..”, and “/” is not among the allowed characters.
bool isAccountName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() == '.' || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can have for bytes above 127.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

// The limit counts bytes, not characters, so a name with accented letters in UTF-8 reaches it
// sooner. The name is also used as a folder name in the demo's backup drive.
bool isComputerName(std::string_view name) {
    return name.size() <= 63 && isPrintableName(name) && isValidVolumeName(name);
}

// Reads a number followed directly by an optional decimal unit. “1.5G” is split into 1.5 and “G”
// and gives 1,500,000,000. Units are capitals without a space before them, so “10 GB” and “10g”
// are refused.
std::optional<int64_t> parseSize(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    size_t used = 0;
    double number = 0;
    try {
        // stod stops at the first character that is not part of the number and reports the
        // position in used; the rest is the unit. It throws when there is no number or the number
        // is out of range, and both end as no value.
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
    // The negated test refuses zero, negative numbers and NaN. The upper bound stays below the
    // largest int64_t, about 9.22e18, so the rounding below cannot overflow; it also stops
    // infinity.
    if (!(bytes > 0) || bytes > 9e18)
        return std::nullopt;
    return static_cast<int64_t>(std::llround(bytes));
}

// Accepts a whole number in the notations of C, because base 0 lets the prefix decide: “16”,
// “0x10” and “020” all give 16.
std::optional<int64_t> parseInteger(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used, 0);
        // stoll accepts a number with other text after it. Comparing the length refuses “12abc”,
        // where only 2 of 5 characters were used.
        if (used != text.size())
            return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// Steps are of 1000, matching the units parseSize reads: 1,500,000 is divided twice and becomes
// “1.5 MB”.
std::string formatSize(int64_t bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at the last unit, so larger values stay in TB: 2e15 bytes gives “2000.0 TB”.
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    char text[64];
    // Below 1000 the count is printed from the integer itself, exact and without a decimal place.
    if (unit == 0)
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The table is built at the first call and kept until the program ends, so callers may hold on to
// the reference. isKnownFaultPoint searches the same table, so a new row is accepted there without
// further change.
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
        {"Keelson", "viewModelStream",
         "the pane's stream of snapshots fails with POSIX error ERROR (the pane logs it and starts it "
         "again)"},
        {"Keelson", "firstSnapshot.hold", "a new stream's first snapshot comes ERROR milliseconds late"},
    };
    return points;
}

// Service and operation must both match one row exactly. The row for a single destination is only
// a pattern, so real IDs are accepted by their prefix: “backup.” is 7 characters long, and a
// longer operation has an ID after it.
bool isKnownFaultPoint(const std::string& service, const std::string& operation) {
    for (const FaultPoint& point : knownFaultPoints())
        if (service == point.service && operation == point.operation)
            return true;
    // The daemon's per-destination point carries the destination's ID.
    return service == "keelsond" && operation.starts_with("backup.") && operation.size() > 7;
}

// Takes a password from standard input when source is “-”, else from the first line of the file it
// names. An empty password is refused on both paths, so a returned value has at least one
// character.
std::optional<std::string> readSecret(const std::string& source, const std::string& prompt, Error* error) {
    if (source == "-") {
        auto line = readPassword(prompt);
        if (!line) {
            fail(error, worldError(WorldErrorCode::InvalidArgument,
                                   "No password on standard input (" + prompt + ")."));
            return std::nullopt;
        }
        // readPassword hands back an empty line as a successful read, so it has to be refused
        // here.
        if (line->empty()) {
            fail(error, worldError(WorldErrorCode::InvalidArgument,
                                   "An empty password was given (" + prompt + ")."));
            return std::nullopt;
        }
        return line;
    }
    // Only the first line counts, so the line break an editor adds at the end does not become part
    // of the password.
    std::ifstream in(source, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        fail(error,
             worldError(WorldErrorCode::InvalidArgument,
                        "No password could be read from “" + source + "”" +
                            (in ? " (it is empty)." : ": " + std::string(std::strerror(errno)) + ".")));
        return std::nullopt;
    }
    // getline removes the “\n” but not the “\r” of a file with Windows line ends; left in place it
    // would make the password a different one. This comes before the test for emptiness, so a line
    // of just “\r” counts as empty.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        fail(error,
             worldError(WorldErrorCode::InvalidArgument, "The password in “" + source + "” is empty."));
        return std::nullopt;
    }
    return line;
}

// Reads one line and hides the typing when standard input is a terminal. From a pipe or file it
// reads without a prompt and leaves the terminal settings alone. No value means the input had
// ended; an empty line is returned as an empty text.
std::optional<std::string> readPassword(const std::string& prompt) {
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        // The prompt goes to standard error, which keeps standard output for the command's result.
        // It is flushed so that it is visible before the read waits.
        std::cerr << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        // Only the echo flag changes. The terminal's line editing stays as it was, so Backspace
        // still works while typing.
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed either, so the cursor is moved to a new line here. This
        // and the restored settings come before the test of the read, so they also happen at end
        // of input.
        std::cerr << "\n";
    }
    if (!got)
        return std::nullopt;
    return line;
}

// The demo's folders and records, in the hidden folder that createDemo renames into place.
static bool buildDemo(const fs::path& directory, const DemoOptions& options, std::ostream& out,
                      Error* error) {
    std::error_code code;
    // A missing or an empty folder is accepted; an existing file or a folder with contents is
    // refused before anything is written.
    if (fs::exists(directory, code) && (!fs::is_directory(directory, code) || !fs::is_empty(directory, code)))
        return fail(error, worldError(WorldErrorCode::AlreadyExists,
                                      "“" + directory.string() +
                                          "” exists and is not empty; the demo needs a new folder."));
    // A bare name such as “demo” has an empty parent path; “.” stands in for it so that there is a
    // folder to create and build in.
    const fs::path parent = directory.parent_path().empty() ? fs::path(".") : directory.parent_path();
    fs::create_directories(parent, code);
    // The building folder lies beside the target, so that the final rename normally stays on one
    // file system, which rename needs. For /tmp/demo and process 4242 it is
    // /tmp/.demo.building-4242.
    const fs::path building =
        parent / ("." + directory.filename().string() + ".building-" + std::to_string(::getpid()));
    // Process numbers are reused, so a folder left by an earlier run could have the same name; the
    // world must start from nothing.
    fs::remove_all(building, code);

    // Removes the building folder on each early return below and when an exception passes through,
    // unless keep is set. It is declared before the world object and so is destroyed after it. Its
    // removal uses the form that reports errors by code, because a destructor should not throw.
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

    // Collects only the passwords made here, each with the label it is printed under. Those the
    // caller gave are not printed again.
    std::vector<std::pair<std::string, std::string>> generated;
    auto passwordFor = [&](const std::optional<std::string>& given, const std::string& label) {
        if (given)
            return *given;
        // An option without a value reaches this line; an empty one was refused by
        // checkDemoOptions.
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
    // These paths repeat the volume names given to addDisk above, so a renamed volume needs its
    // paths changed with it. The same holds for the drives below.
    if (!writeFile(world->volumesDirectory() / "Keelson HD" / "System" / "version.txt",
                   "Keelson demo system 1.0\n", error) ||
        !writeHomeFolder(world->volumesDirectory() / "Data" / "Users" / options.user, error))
        return false;

    // An old drive with a legacy partition map and file system: it needs repartitioning and erasing.
    if (!addDisk(*world,
                 {.mediaName = "Old Drive",
                  .size = 320'000'000'000,
                  .scheme = PartitionScheme::MBR,
                  .volumes = {{.name = "OLD DRIVE", .personality = std::string(kFAT32Personality)}}},
                 error))
        return false;
    if (!writeFile(world->volumesDirectory() / "OLD DRIVE" / "Holiday 2019" / "readme.txt",
                   "Old photos were here.\n", error))
        return false;

    // A drive with the container file system and data on it: a backup volume goes beside the data.
    if (!addDisk(*world,
                 {.mediaName = "Media Drive",
                  .size = 2'000'000'000'000,
                  .protocol = "Thunderbolt",
                  .layout = NewDisk::Layout::Container,
                  .volumes = {{.name = "Media"}}},
                 error))
        return false;
    if (!writeFile(world->volumesDirectory() / "Media" / "Films" / "list.txt", "A film or two.\n", error))
        return false;

    // A drive that holds backups already.
    if (!addDisk(*world,
                 {.mediaName = "Backup Drive",
                  .size = 4'000'000'000'000,
                  .layout = NewDisk::Layout::Container,
                  .volumes = {{.name = "Keelson Backups", .roles = {kVolumeRoleBackup}}}},
                 error))
        return false;
    // The computer's name is used as one folder here, which is why isComputerName refuses “/”, “.”
    // and “..”.
    if (!writeFile(world->volumesDirectory() / "Keelson Backups" / "Backups" / options.computerName /
                       "2026-12-01-090000" / "manifest.txt",
                   "A backup made before the demo.\n", error))
        return false;

    // A file server with a share that needs signing in and one on the legacy protocol, and a base station.
    if (!addServer(
            *world,
            {.host = "nas.local", .displayName = "Office NAS", .accounts = {{options.user, sharePassword}}},
            error))
        return false;
    // The access list names the account that was just given to the server with sharePassword; both
    // must use the same user, or the right would belong to nobody who can sign in.
    ShareRecord backups;
    backups.name = "Backups";
    backups.protocols = {kSMBScheme};
    backups.access = {{options.user, AccessRight::ReadWrite}};
    backups.capacity = 8'000'000'000'000;
    // Differs from the first share in its protocol and in that its reconnect settings cannot be
    // changed, so the demo covers both cases.
    ShareRecord archive;
    archive.name = "Archive";
    archive.protocols = {kLegacyProtocolScheme};
    archive.access = {{options.user, AccessRight::ReadWrite}};
    archive.reconnectConfigurable = false;
    // Shares are added by the server's host name, so the server has to be added before them.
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
    // Offers both protocols. Its right belongs to “station”, the one account of this server, whose
    // password is the base station's.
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
    // The interval is set first and saved second; if setting it fails, nothing is saved and the
    // first error is the one reported.
    if (!configuration.setAutomaticBackupsInterval(kDemoBackupInterval, error) || !configuration.save(error))
        return false;

    // Into place in one step.
    if (fs::exists(directory, code))
        fs::remove(directory, code); // the empty folder checked above
    // This call sets code anew, so only the outcome of the move decides. On failure the guard
    // still removes the building folder.
    fs::rename(building, directory, code);
    if (code)
        return fail(error, worldError(WorldErrorCode::WriteFailed, "Could not move the demo world into “" +
                                                                       directory.string() +
                                                                       "”: " + code.message() + "."));
    // Set only after the move has worked, when the building folder has become the finished world.
    cleanup.keep = true;

    // Passwords are printed after the move, so a failed attempt does not show passwords of a world
    // that does not exist.
    out << "Made the demo world in " << directory.string() << "\n";
    if (!generated.empty()) {
        out << "Generated passwords (shown once; keep them):\n";
        for (const auto& [label, password] : generated)
            out << "  " << label << ": " << password << "\n";
    }
    return true;
}

// Options are checked before the disk is touched, so a refused one leaves no trace.
bool createDemo(const fs::path& directory, const DemoOptions& options, std::ostream& out, Error* error) {
    if (!checkDemoOptions(options, error))
        return false;
    // Nothing the file system or the random source throws leaves the half-made folder behind: the clean-up
    // below runs as the exception leaves.
    try {
        return buildDemo(directory, options, out, error);
    } catch (const std::exception& exception) {
        // An exception becomes an ordinary Error, so callers deal with one kind of failure.
        return fail(error, worldError(WorldErrorCode::WriteFailed,
                                      std::string("The demo world could not be made: ") + exception.what()));
    }
}

// Prints the world section by section and changes no records. Without a readable description it
// stops at once. After that, a section that cannot be loaded prints its error and the others still
// follow; the result is true only when all of them could be read.
bool show(const std::shared_ptr<World>& shared, std::ostream& out) {
    const World& world = *shared;
    Error error;
    bool whole = true;
    const auto description = world.description(&error);
    out << "World " << world.root().string() << "\n";
    if (!description) {
        out << "  " << error.localizedDescription() << "\n";
        return false;
    }
    out << "  format " << description->version << "\n";
    out << "  computer name: "
        << (description->computerName.empty() ? "(the host name)" : description->computerName) << "\n";
    if (description->battery)
        out << "  battery: " << (description->battery->present ? "present" : "absent") << ", "
            << (description->battery->onBattery ? "on battery" : "on power") << "\n";
    else
        out << "  battery: as the machine says\n";
    // Formatted apart from the stream, so that out is not left in hexadecimal mode for the numbers
    // that follow. The longest text, “0x” and 16 digits, fits easily.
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
        whole = false;
    } else if (disks->disks.empty()) {
        out << "  none\n";
    } else {
        // A partition's volume and its container are separate optional parts, so each is tested on
        // its own. Logical volume groups belong to the disk, not to one partition, and are listed
        // after the partitions.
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
        whole = false;
    } else if (servers->empty()) {
        out << "  none\n";
    } else {
        for (const ServerRecord& server : *servers) {
            out << "  " << server.host << "  “" << server.displayName << "”  "
                << (server.kind == ServerRecord::Kind::BaseStation ? "base station " + server.macAddress
                                                                   : std::string("file server"))
                << (server.passwordOnly ? "  (password only)" : "") << "\n";
            // Only the account names are gathered for printing; the passwords are left out.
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

    out << "\nDestinations\n";
    WorldUserUtilities preferences(shared);
    // The preferences are read once just to learn whether they can be read. destinations() has no
    // way to report an error, so an unreadable file could otherwise look like a world without
    // destinations.
    if (!preferences.machinePreferencesForDomain(KLDefaultsDomain, &error)) {
        out << "  " << world.relativeName(world.prefsDirectory() / (std::string(KLDefaultsDomain) + ".plist"))
            << ": " << error.localizedDescription() << "\n";
        whole = false;
    } else {
        KLConfiguration configuration(std::make_shared<WorldUserUtilities>(shared), shared);
        const auto destinations = configuration.destinations();
        if (destinations.empty())
            out << "  none\n";
        for (const BackupDestination& destination : destinations) {
            out << "  " << destination.destinationID() << "  "
                << backupDestinationKindName(destination.kind()) << "  “"
                << destination.volumeName().value_or("") << "”";
            // A destination with a network URL is shown by that URL; the volume's UUID is printed
            // only when there is none.
            if (const auto url = destination.networkURL())
                out << "  " << url->absoluteString();
            else if (const auto uuid = destination.volumeUUID())
                out << "  volume " << *uuid;
            out << "\n";
        }
    }

    out << "\nInjected faults\n";
    const auto faults = world.faults(&error);
    if (!faults) {
        out << "  " << error.localizedDescription() << "\n";
        whole = false;
    } else if (faults->empty()) {
        out << "  none\n";
    } else {
        // The count decides the ending: “1 more time”, but “3 more times”.
        for (const Fault& fault : *faults)
            out << "  " << fault.service << " " << fault.operation << ": error " << fault.error << ", "
                << fault.remaining << " more time" << (fault.remaining == 1 ? "" : "s") << "\n";
    }
    return whole;
}

// Checks the options while it fills a record, turns the record into a destination and stores that
// in the configuration. Nothing is stored before the last step, so a refusal leaves the
// configuration as it was. The ID is returned because it may have been generated here.
std::optional<std::string> addDestination(const std::shared_ptr<World>& world,
                                          const DestinationOptions& options, Error* error) {
    // Stores the reason and gives the empty result in one step, so each check below is a single
    // return.
    auto refuse = [error](std::string text) -> std::optional<std::string> {
        invalid(error, std::move(text));
        return std::nullopt;
    };
    const bool local = options.volume || options.volumeUUID;
    // Equal values mean that both kinds of place were given or neither was; exactly one is needed.
    // A volume together with a volume UUID counts as one kind and passes.
    if (local == options.url.has_value())
        return refuse(
            "A destination is either on a volume (--volume or --volume-uuid) or on a share (--url).");
    if (options.baseStation && !options.url)
        return refuse("A base station's disk is a share: give its --url.");
    Dictionary record;
    const std::string id = options.id.value_or(newVolumeUUID());
    if (!isPrintableName(id))
        return refuse("A destination ID is one line of text.");
    record.set(kDestinationIDKey, id);
    std::optional<std::string> name = options.name;
    if (local) {
        record.set(kDestinationKindKey, kDestinationKindLocal);
        std::optional<std::string> uuid = options.volumeUUID;
        if (uuid && !isVolumeUUID(*uuid))
            return refuse("“" + *uuid + "” is not a volume UUID (8-4-4-4-12 hexadecimal digits).");
        // The disks are loaded even when only a UUID was given, because a connected volume can
        // then supply the name as well.
        const auto disks = loadDisks(*world, error);
        if (!disks)
            return std::nullopt;
        // Points into disks, which therefore has to stay alive until the UUID and the name have
        // been copied below.
        const VolumeRecord* found = nullptr;
        for (const DeviceLocation& location : disks->volumes()) {
            const VolumeRecord* volume = disks->volume(location);
            // The text of --volume may be a name or a UUID and must match exactly. A UUID from
            // --volume-uuid matches in capitals or small letters. The loop does not stop at a
            // match, so among several the last one counts.
            if ((options.volume && (volume->name == *options.volume || volume->uuid == *options.volume)) ||
                (uuid && strcasecmp(volume->uuid.c_str(), uuid->c_str()) == 0))
                found = volume;
        }
        // Only --volume must name a volume that is present. A UUID alone is accepted without one,
        // for a disk that is not connected now.
        if (options.volume && !found)
            return refuse("The world has no volume “" + *options.volume +
                          "”; give --volume-uuid for one that is not connected.");
        if (found) {
            // The volume's own UUID replaces the given spelling, while a name from the options
            // goes before the volume's name.
            uuid = found->uuid;
            name = name.value_or(found->name);
        }
        // A UUID is present in every case here: it was given, or it came from the volume found,
        // since --volume without a match has returned. Capitals give it one spelling, so “ab12” at
        // its start is stored as “AB12”.
        for (char& c : *uuid)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        record.set(kDestinationVolumeUUIDKey, *uuid);
    } else {
        const auto url = URL::parse(*options.url);
        if (!url || (url->scheme() != kSMBScheme && url->scheme() != kLegacyProtocolScheme) || !url->host() ||
            url->host()->empty() || url->lastPathComponent().empty() || url->lastPathComponent() == "/")
            return refuse("“" + *options.url +
                          "” is not a share’s URL (smb://HOST/SHARE or quoin://HOST/SHARE).");
        // Refused before the URL is put into the record, which keeps the password out of the
        // preferences.
        if (url->password())
            return refuse("A destination’s URL holds no password; the keychain keeps it.");
        record.set(kDestinationKindKey,
                   options.baseStation ? kDestinationKindBrindleDisk : kDestinationKindNetwork);
        record.set(kDestinationNetworkURLKey, url->absoluteString());
        if (!name)
            name = url->lastPathComponent();
    }
    // The name can still be missing for a volume given by UUID that is not connected; the record
    // then simply has no name.
    if (name) {
        if (!isPrintableName(*name))
            return refuse("A destination’s name is one line of text.");
        record.set(kDestinationVolumeNameKey, *name);
    }
    if (options.quotaBytes)
        record.set(kDestinationQuotaKey, *options.quotaBytes);
    if (options.encryptionState) {
        if (*options.encryptionState < 0 || *options.encryptionState > 2)
            return refuse("The encryption state is 0 (not encrypted), 1 (encrypted at setup) or 2 (encrypted "
                          "before).");
        record.set(kDestinationEncryptionStateKey, *options.encryptionState);
    } else {
        // The state is written even when it was not given, so the record holds an explicit 0, not
        // encrypted.
        record.set(kDestinationEncryptionStateKey, int64_t{0});
    }
    if (options.diskImageKeychainUUID)
        record.set(kDestinationDiskImageKeychainUUIDKey, *options.diskImageKeychainUUID);
    if (options.macAddress)
        record.set(kDestinationBrindleMACAddressKey, *options.macAddress);
    if (options.filesystemTypeName)
        record.set(kDestinationFilesystemTypeNameKey, *options.filesystemTypeName);
    Array trusted;
    for (const std::string& uuid : options.trustedUUIDs) {
        if (!isVolumeUUID(uuid))
            return refuse("“" + uuid + "” is not a volume UUID.");
        trusted.emplace_back(uuid);
    }
    // A volume destination trusts its own UUID when no list was given. A given list is taken as it
    // is, without adding that UUID. A share has no volume UUID, so without a list the key is left
    // out.
    if (const std::string* own = record.value(kDestinationVolumeUUIDKey).string(); own && trusted.empty())
        trusted.emplace_back(*own);
    if (!trusted.empty())
        record.set(kDestinationTrustedUUIDsKey, std::move(trusted));
    Array excluded;
    for (const std::string& path : options.excludedPaths) {
        // Paths must start at the root and be one line of text. One bad path refuses the whole
        // destination; it is not skipped.
        if (path.empty() || path.front() != '/' || !isPrintableName(path))
            return refuse("“" + path + "” is not an absolute path.");
        excluded.emplace_back(path);
    }
    if (!excluded.empty())
        record.set(kDestinationExcludedPathsKey, std::move(excluded));
    World::setCurrent(world); // the computer's identity comes from this world
    // The call takes no world and reads the current one, so it must stay after the line above.
    record.set(kDestinationHostUUIDKey, KLSystemInformation::hostUUID());

    // Builds the destination from the finished record; a record it does not accept ends here,
    // before the configuration is opened.
    const auto destination = BackupDestination::fromDictionary(record, error);
    if (!destination)
        return std::nullopt;
    KLConfiguration configuration(std::make_shared<WorldUserUtilities>(world), world);
    if (!configuration.addDestination(*destination, error))
        return std::nullopt;
    return id;
}

// Records a success or a failure as the outcome of a destination's last backup, dated now. It
// changes that destination's entry and carries the others over.
bool setStatus(const std::shared_ptr<World>& world, const StatusOptions& options, Error* error) {
    KLConfiguration configuration(std::make_shared<WorldUserUtilities>(world), world);
    if (!configuration.destination(options.destinationID))
        return fail(error, worldError(WorldErrorCode::NotFound,
                                      "No destination “" + options.destinationID +
                                          "” is configured (see the destinations of keelson-world show)."));
    // Texts that were left out are fine; those that were given must say something.
    for (const auto* text : {&options.description, &options.suggestion, &options.domain})
        if (*text && text->value().empty())
            return invalid(error, "An error's texts must not be empty.");
    // A code other than 0 means failure, and so does a description, even with code 0. A code such
    // as 5 without a description is refused by the next check.
    const bool failed = options.code != 0 || options.description;
    if (failed && !options.description)
        return invalid(error, "A failed backup needs a --description, the text its alert shows.");
    // One moment is used for all dates below, so the entry, its error and the file's own date
    // agree exactly.
    const Date now = Date::now();
    const DaemonStatus current = DaemonStatus::read(*world);
    // Starts from the previous entry, if there is one, so that keys not set here keep their
    // values. A destination without a status yet starts from an empty entry.
    Dictionary entry;
    if (const Dictionary* previous = current.entry(options.destinationID))
        entry = *previous;
    entry.set(kDestinationLastBackupResultCodeKey, options.code);
    entry.set(kDestinationLastBackupDateKey, now);
    if (failed) {
        Dictionary stored{{"Domain", options.domain.value_or("org.keelson.backup.error")},
                          {"Code", options.code},
                          {"Description", *options.description},
                          {"Date", now}};
        // The suggestion and the recovery options are optional, and their keys are left out when
        // nothing was given.
        if (options.suggestion)
            stored.set("RecoverySuggestion", *options.suggestion);
        if (!options.recoveryOptions.empty())
            stored.set("RecoveryOptions",
                       Array(options.recoveryOptions.begin(), options.recoveryOptions.end()));
        entry.set("Error", std::move(stored));
    } else {
        // A success removes the error of an earlier failure, which the copied entry may still
        // hold. The newest backup is now, while the oldest date is set only if there was none.
        // After a failure both dates stay as they were.
        entry.erase("Error");
        entry.set(kDestinationNewestBackupDateKey, now);
        if (!entry.find(kDestinationOldestBackupDateKey))
            entry.set(kDestinationOldestBackupDateKey, now);
    }
    // The status is written as a whole, so the entries of the other destinations are copied over
    // first; without them this call would erase their state.
    Dictionary destinations = current.destinations;
    destinations.set(options.destinationID, std::move(entry));
    Dictionary status{{"Destinations", std::move(destinations)}, {"UpdatedAt", now}};
    // A recorded daemon process number is kept, since setting a status by hand does not change
    // which daemon is running.
    if (current.daemonPID)
        status.set("DaemonPID", *current.daemonPID);
    return DaemonStatus::write(*world, status, error);
}

} // namespace kl::worldtool
