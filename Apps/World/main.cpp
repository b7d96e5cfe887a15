// keelson-world: makes and inspects the world that Keelson's services work on, and changes it for tests
// and demos (disks, shares, injected faults, battery, restrictions, the administrator password).

#include "Apps/World/WorldCommands.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/PasswordHash.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace {

using namespace kl;
using namespace kl::world;
namespace fs = std::filesystem;

int report(const Error& error) {
    std::cerr << "keelson-world: " << error.localizedDescription() << "\n";
    return 1;
}

int usage(const std::string& text) {
    std::cerr << "keelson-world: " << text << "\n";
    return 2;
}

std::optional<AccessRight> parseRight(const std::string& text) {
    if (text == "read-write" || text == "rw")
        return AccessRight::ReadWrite;
    if (text == "read-only" || text == "ro")
        return AccessRight::ReadOnly;
    if (text == "none")
        return AccessRight::None;
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Makes, shows and changes a Keelson world: the directory of simulated disks, network shares,\n"
        "machine preferences and keychain that Keelson's services work on."};
    app.require_subcommand(1);
    std::string worldOption;
    app.add_option(
        "--world", worldOption,
        "The world directory (else KEELSON_WORLD, else $XDG_STATE_HOME/keelson; /var/lib/keelson for root)");

    // create-demo
    auto* demo =
        app.add_subcommand("create-demo", "Make the demo world (in DIR, else the chosen world directory)");
    std::string demoDirectory;
    worldtool::DemoOptions demoOptions;
    std::string sharePassword, stationPassword, adminPassword;
    demo->add_option("DIR", demoDirectory, "A missing or empty directory");
    demo->add_option("--computer-name", demoOptions.computerName, "The computer's name")
        ->capture_default_str();
    demo->add_option("--user", demoOptions.user, "The user's account name")->capture_default_str();
    demo->add_option("--share-password", sharePassword,
                     "The file server account's password (else generated)");
    demo->add_option("--station-password", stationPassword,
                     "The base station disk's password (else generated)");
    demo->add_option("--admin-password", adminPassword, "The administrator password (else generated)");
    demo->add_option("--step-seconds", demoOptions.stepSeconds, "Pause between progress steps of disk work")
        ->capture_default_str();

    auto* showCommand =
        app.add_subcommand("show", "Print the world: machine, disks, servers and shares, faults");

    // add-disk
    auto* addDiskCommand = app.add_subcommand("add-disk", "Add a disk with volumes");
    std::string diskName, diskSize = "500G", layout = "partitions", scheme = "GPT", protocol = "USB";
    std::vector<std::string> volumeSpecs;
    bool internal = false;
    addDiskCommand->add_option("NAME", diskName, "The disk's media name")->required();
    addDiskCommand->add_option("--size", diskSize, "Size: bytes or 500G, 2T, …")->capture_default_str();
    addDiskCommand->add_option("--layout", layout, "partitions | container | lvg | blank")
        ->capture_default_str();
    addDiskCommand->add_option("--scheme", scheme, "GPT | MBR")->capture_default_str();
    addDiskCommand->add_option("--protocol", protocol, "How it is attached")->capture_default_str();
    addDiskCommand->add_flag("--internal", internal, "An internal disk");
    addDiskCommand->add_option(
        "--volume", volumeSpecs,
        "NAME[:PERSONALITY[:ROLE]] (repeatable); personalities: Bramble, "
        "\"Case-sensitive Bramble\", \"Plank Journaled\", ExFAT, FAT32; roles: Backup, Data");

    // add-share
    auto* addShareCommand = app.add_subcommand("add-share", "Add a share (and its server when new)");
    std::string host, shareName, serverName, guest = "none", capacity, sharePasswordOption;
    std::vector<std::string> protocols, accounts, rights;
    bool baseStation = false, noImages = false, noReconnect = false, passwordOnly = false;
    std::string mac;
    addShareCommand->add_option("HOST", host, "The server's host name, as URLs name it")->required();
    addShareCommand->add_option("SHARE", shareName, "The share's name")->required();
    addShareCommand->add_option("--server-name", serverName, "The server's display name (new server)");
    addShareCommand->add_flag("--base-station", baseStation, "The server is a base station (new server)");
    addShareCommand->add_option("--mac", mac, "A base station's MAC address");
    addShareCommand->add_flag("--password-only", passwordOnly, "One password, no user names (new server)");
    addShareCommand->add_option("--account", accounts, "An account USER of the server (repeatable)");
    addShareCommand->add_option("--password", sharePasswordOption,
                                "The accounts' password (else read from standard input, or generated with "
                                "--generate-password)");
    bool generateSharePassword = false;
    addShareCommand->add_flag("--generate-password", generateSharePassword,
                              "Generate and print the password");
    addShareCommand->add_option("--protocol", protocols, "smb | quoin (repeatable; default smb)");
    addShareCommand->add_option("--access", rights, "USER:read-write|read-only|none (repeatable)");
    addShareCommand->add_option("--guest", guest, "Guest access: read-write | read-only | none")
        ->capture_default_str();
    addShareCommand->add_flag("--no-backup-images", noImages, "The share does not allow backup disk images");
    addShareCommand->add_flag("--no-reconnect-settings", noReconnect, "SMB reconnect settings cannot be set");
    addShareCommand->add_option("--capacity", capacity, "Size: bytes or 2T, …");

    // set-fault
    auto* setFault = app.add_subcommand(
        "set-fault", "Make the next COUNT calls of a service's operation fail with ERROR (COUNT 0 removes)");
    std::string faultService, faultOperation, faultError;
    int64_t faultCount = 1;
    setFault->add_option("SERVICE", faultService, "DiskManagement, NetConnect, keelsond, …")->required();
    setFault->add_option("OPERATION", faultOperation, "See `keelson-world faults`")->required();
    setFault->add_option("ERROR", faultError, "The error number or status, e.g. -69730")->required();
    setFault->add_option("COUNT", faultCount, "How many calls fail")->capture_default_str();
    auto* listFaults = app.add_subcommand("faults", "List the fault points of the services");
    auto* clearFaults = app.add_subcommand("clear-faults", "Remove every injected fault");

    // set-battery
    auto* setBattery =
        app.add_subcommand("set-battery", "Say whether the machine has a battery and runs on it");
    std::string batteryPresence, batteryPower;
    setBattery->add_option("PRESENCE", batteryPresence, "present | absent | machine")->required();
    setBattery->add_option("POWER", batteryPower, "on-battery | on-power");

    // restrict
    auto* restrict =
        app.add_subcommand("restrict", "Set the settings a managed profile locks (0 unlocks all)");
    std::string bits;
    restrict
        ->add_option("BITS", bits,
                     "0x1 back up now, 0x4 add, 0x8 remove, 0x10 frequency, 0x20 battery, "
                     "0x40 exclusions")
        ->required();

    // add-disk-image
    auto* addImage = app.add_subcommand("add-disk-image", "Put a backup disk image of a computer on a share");
    std::string imageHost, imageShare, imageComputer, imageVolume, imagePassword;
    bool imageEncrypted = false, generateImagePassword = false;
    addImage->add_option("HOST", imageHost, "The share's server")->required();
    addImage->add_option("SHARE", imageShare, "The share (mounted or not)")->required();
    addImage->add_option("--computer-name", imageComputer, "Whose image (default: this world's computer)");
    addImage->add_option("--volume-name", imageVolume, "The image's volume name (default: Backups of NAME)");
    addImage->add_flag("--encrypted", imageEncrypted, "Encrypt it; the password is read from standard input");
    addImage->add_option("--password", imagePassword, "Encrypt it with this password");
    addImage->add_flag("--generate-password", generateImagePassword, "Encrypt it with a generated password");

    // set-admin-password
    auto* setAdmin =
        app.add_subcommand("set-admin-password", "Set the administrator password (kept as a salted hash)");
    bool generateAdmin = false;
    setAdmin->add_flag("--generate", generateAdmin, "Generate and print one");
    setAdmin->footer("Without --generate the password is read from standard input (hidden on a terminal).");

    CLI11_PARSE(app, argc, argv);

    if (*listFaults) {
        for (const auto& point : worldtool::knownFaultPoints())
            std::cout << point.service << " " << point.operation << "  — " << point.meaning << "\n";
        return 0;
    }

    Error error;
    const auto choice = chooseWorldDirectory(
        worldOption.empty() ? std::nullopt : std::optional<fs::path>(worldOption), &error);
    if (*demo) {
        const fs::path directory =
            demoDirectory.empty() ? (choice ? choice->directory : fs::path()) : fs::path(demoDirectory);
        if (directory.empty())
            return report(error);
        if (!sharePassword.empty())
            demoOptions.sharePassword = sharePassword;
        if (!stationPassword.empty())
            demoOptions.stationPassword = stationPassword;
        if (!adminPassword.empty())
            demoOptions.adminPassword = adminPassword;
        if (!worldtool::createDemo(fs::absolute(directory), demoOptions, std::cout, &error))
            return report(error);
        return 0;
    }
    if (!choice)
        return report(error);
    const auto world = World::open(choice->directory, &error);
    if (!world)
        return report(error);
    kl::log::openLogFile(world->logFilePath());

    if (*showCommand) {
        worldtool::show(*world, std::cout);
        return 0;
    }
    if (*addDiskCommand) {
        NewDisk disk;
        disk.mediaName = diskName;
        const auto size = worldtool::parseSize(diskSize);
        if (!size)
            return usage("“" + diskSize + "” is not a size.");
        disk.size = *size;
        disk.internal = internal;
        disk.protocol = protocol;
        if (scheme == "GPT")
            disk.scheme = PartitionScheme::GPT;
        else if (scheme == "MBR")
            disk.scheme = PartitionScheme::MBR;
        else
            return usage("The scheme is GPT or MBR.");
        if (layout == "partitions")
            disk.layout = NewDisk::Layout::Partitions;
        else if (layout == "container")
            disk.layout = NewDisk::Layout::Container;
        else if (layout == "lvg")
            disk.layout = NewDisk::Layout::LogicalVolumeGroup;
        else if (layout == "blank")
            disk.layout = NewDisk::Layout::Blank;
        else
            return usage("The layout is partitions, container, lvg or blank.");
        for (const std::string& spec : volumeSpecs) {
            NewVolume volume;
            const size_t first = spec.find(':');
            volume.name = spec.substr(0, first);
            volume.personality = disk.layout == NewDisk::Layout::Container ? "Bramble" : "Plank Journaled";
            if (first != std::string::npos) {
                const size_t second = spec.find(':', first + 1);
                volume.personality = spec.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                        : second - first - 1);
                if (second != std::string::npos)
                    volume.roles.push_back(spec.substr(second + 1));
            }
            disk.volumes.push_back(std::move(volume));
        }
        const auto added = addDisk(*world, disk, &error);
        if (!added)
            return report(error);
        std::cout << "Added " << added->device << " “" << added->mediaName << "”\n";
        return 0;
    }
    if (*addShareCommand) {
        if (!loadServer(*world, host)) {
            NewServer server;
            server.host = host;
            server.displayName = serverName;
            server.kind = baseStation ? ServerRecord::Kind::BaseStation : ServerRecord::Kind::FileServer;
            server.macAddress = mac;
            server.passwordOnly = passwordOnly;
            if (!accounts.empty()) {
                std::string password = sharePasswordOption;
                if (password.empty() && generateSharePassword) {
                    password = generatePassword();
                    std::cout << "Generated password for the accounts of " << host << ": " << password
                              << "\n";
                } else if (password.empty()) {
                    const auto read = worldtool::readPassword("Password for the accounts of " + host + ": ");
                    if (!read || read->empty())
                        return usage("An account needs a password.");
                    password = *read;
                }
                for (const std::string& user : accounts)
                    server.accounts.push_back({user, password});
            }
            if (!addServer(*world, server, &error))
                return report(error);
        } else if (!accounts.empty()) {
            return usage("The server exists; its accounts are not changed by add-share.");
        }
        ShareRecord share;
        share.name = shareName;
        share.protocols = protocols.empty() ? std::vector<std::string>{kSMBScheme} : protocols;
        for (const std::string& scheme : share.protocols)
            if (scheme != kSMBScheme && scheme != kLegacyProtocolScheme)
                return usage("The protocols are smb and quoin.");
        for (const std::string& spec : rights) {
            const size_t colon = spec.rfind(':');
            const auto right = colon == std::string::npos ? std::nullopt : parseRight(spec.substr(colon + 1));
            if (!right)
                return usage("“" + spec + "” is not USER:read-write|read-only|none.");
            share.access.emplace_back(spec.substr(0, colon), *right);
        }
        if (rights.empty())
            for (const std::string& user : accounts)
                share.access.emplace_back(user, AccessRight::ReadWrite);
        const auto guestRight = parseRight(guest);
        if (!guestRight)
            return usage("Guest access is read-write, read-only or none.");
        share.guestAccess = *guestRight;
        share.supportsBackupDiskImages = !noImages;
        share.reconnectConfigurable = !noReconnect;
        if (!capacity.empty()) {
            const auto bytes = worldtool::parseSize(capacity);
            if (!bytes)
                return usage("“" + capacity + "” is not a size.");
            share.capacity = *bytes;
        }
        if (!addShare(*world, host, share, &error))
            return report(error);
        std::cout << "Added the share “" << shareName << "” of " << host << "\n";
        return 0;
    }
    if (*setFault) {
        const auto number = worldtool::parseInteger(faultError);
        if (!number)
            return usage("“" + faultError + "” is not an error number.");
        if (faultCount < 0)
            return usage("COUNT is 0 or more.");
        if (!worldtool::isKnownFaultPoint(faultService, faultOperation))
            std::cerr
                << "keelson-world: note: " << faultService << " " << faultOperation
                << " is not a fault point of the services this program knows (see `keelson-world faults`).\n";
        if (!world->setFault({faultService, faultOperation, *number, faultCount}, &error))
            return report(error);
        return 0;
    }
    if (*clearFaults)
        return world->clearFaults(&error) ? 0 : report(error);
    if (*setBattery) {
        std::optional<BatteryState> state;
        if (batteryPresence == "present" || batteryPresence == "absent") {
            BatteryState battery;
            battery.present = batteryPresence == "present";
            if (batteryPower == "on-battery")
                battery.onBattery = true;
            else if (!batteryPower.empty() && batteryPower != "on-power")
                return usage("POWER is on-battery or on-power.");
            if (battery.onBattery && !battery.present)
                return usage("A machine without a battery cannot run on it.");
            state = battery;
        } else if (batteryPresence != "machine") {
            return usage("PRESENCE is present, absent or machine.");
        }
        const bool written = world->updateDescription(
            [&](WorldDescription& description, Error*) {
                description.battery = state;
                return true;
            },
            &error);
        return written ? 0 : report(error);
    }
    if (*restrict) {
        const auto value = worldtool::parseInteger(bits);
        if (!value || *value < 0)
            return usage("“" + bits + "” is not a set of bits.");
        const bool written = world->updateDescription(
            [&](WorldDescription& description, Error*) {
                description.restrictedSettings = *value;
                return true;
            },
            &error);
        return written ? 0 : report(error);
    }
    if (*addImage) {
        const auto server = loadServer(*world, imageHost, &error);
        if (!server)
            return report(error);
        const ShareRecord* share = server->share(imageShare);
        if (!share)
            return usage("The server " + imageHost + " has no share “" + imageShare + "”.");
        World::setCurrent(world); // the image is made inside this world only
        KLDiskImage::CreationOptions options;
        options.computerName = imageComputer.empty() ? KLSystemInformation::computerName() : imageComputer;
        options.hostUUID = imageComputer.empty() ? KLSystemInformation::hostUUID() : "";
        options.volumeName = imageVolume.empty() ? "Backups of " + options.computerName : imageVolume;
        if (generateImagePassword) {
            options.password = generatePassword();
            std::cout << "Disk image password: " << *options.password << "\n";
        } else if (!imagePassword.empty()) {
            options.password = imagePassword;
        } else if (imageEncrypted) {
            const auto read = worldtool::readPassword("Disk image password: ");
            if (!read || read->empty())
                return usage("No password given.");
            options.password = *read;
        }
        const fs::path contents = shareContentsPath(*world, imageHost, *share);
        const auto image = KLDiskImage::create(URL::fileURL(contents.string(), true), options, &error);
        if (!image)
            return report(error);
        std::cout << "Added the disk image “" << image->fileName() << "” to “" << imageShare << "” of "
                  << imageHost << (options.password ? " (encrypted)" : "") << "\n";
        return 0;
    }
    if (*setAdmin) {
        std::string password;
        if (generateAdmin) {
            password = generatePassword();
            std::cout << "Administrator password: " << password << "\n";
        } else {
            const auto read = worldtool::readPassword("New administrator password: ");
            if (!read || read->empty())
                return usage("No password given.");
            password = *read;
        }
        return world->setAdminPassword(password, &error) ? 0 : report(error);
    }
    return 0;
}
