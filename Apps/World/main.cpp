// keelson-world: makes and inspects the world that Keelson's services work on, and changes it for tests
// and demos (disks, shares, injected faults, battery, restrictions, the administrator password).

#include "Apps/World/WorldCommands.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/WorldError.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <set>

namespace {

using namespace kl;
using namespace kl::world;
namespace fs = std::filesystem;

// Exit codes: 0 done; 1 the world is missing or damaged, or refused or failed the change; 2 the command line
// is wrong (nothing was read or changed).
constexpr int kRefused = 1;
constexpr int kUsage = 2;

// Prints to standard error, so that standard output carries only results, and returns the exit
// code, which lets a caller write `return report(error)` in one statement.
int report(const Error& error) {
    std::cerr << "keelson-world: " << error.localizedDescription() << "\n";
    return kRefused;
}

// The counterpart of `report` for a wrong command line: the same prefix and stream, but exit code
// 2.
int usage(const std::string& text) {
    std::cerr << "keelson-world: " << text << "\n";
    return kUsage;
}

// The first word that is no option (nor an option's value): the command the user meant.
std::optional<std::string> commandWord(int argc, char** argv) {
    // Starts at 1 because argv[0] is the program's own name. This scan runs before the parser, so
    // that an unknown command can be named in the message.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // The directory after `--world` is a word of its own and would pass for the command: in
        // `--world /tmp/w show` the scan must skip `/tmp/w` to reach `show`. When `--world` is the
        // last argument the extra step ends the loop and the result is empty.
        if (argument == "--world") {
            ++i;
            continue;
        }
        // This also covers `--world=/tmp/w`, which holds its value in the same word.
        if (argument.starts_with("-"))
            continue;
        return std::string(argument);
    }
    // No command word is no error here; `main` then skips its name check and leaves the case, such
    // as a lone `--help`, to the parser.
    return std::nullopt;
}

// Turns a set of bits into the words shown after `restrict`, joined with ", " in the order of the
// table. With the bit values that the help of `restrict` gives, 0x14 is 0x10 and 0x4 and reads
// "add destinations, backup frequency".
std::string restrictionNames(int64_t bits) {
    static const std::pair<int64_t, const char*> names[] = {
        {RestrictedSettingsOptions::kBackupActions, "back up now"},
        {RestrictedSettingsOptions::kAddDestinations, "add destinations"},
        {RestrictedSettingsOptions::kRemoveDestinations, "remove destinations"},
        {RestrictedSettingsOptions::kBackupFrequency, "backup frequency"},
        {RestrictedSettingsOptions::kBackUpOnBattery, "back up on battery"},
        {RestrictedSettingsOptions::kExclusions, "exclusions"},
    };
    std::string text;
    // A bit without a table entry adds no text, so the table must grow along with the `known` mask
    // in `main`; otherwise a newly accepted bit would be set and still read "nothing locked".
    for (const auto& [bit, name] : names)
        if (bits & bit)
            text += (text.empty() ? "" : ", ") + std::string(name);
    return text.empty() ? "nothing locked" : text;
}

// The cast matches the unsigned type that %llX expects; a negative value therefore prints as its
// two's complement. The longest result is "0x", 16 digits and the terminator, 19 bytes, which fits
// the buffer. 20 gives "0x14".
std::string hex(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// An empty optional means that the world holds no battery state of its own, which is different
// from a stored "absent". A stored state prints both halves, for example "present, on power".
std::string batteryText(const std::optional<BatteryState>& battery) {
    if (!battery)
        return "as the machine says";
    return std::string(battery->present ? "present" : "absent") + ", " +
           (battery->onBattery ? "on battery" : "on power");
}

// The comparison is exact and case-sensitive. An empty result means that the word is unknown and
// must not be confused with AccessRight::None, which is the valid answer to "none".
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

// Works in stages whose order matters: declare the options, refuse some arguments before parsing,
// parse, answer the commands that need no existing world, check the values of the others, open the
// world, and run the one command chosen. Each command's branch returns the exit code itself, so a
// new command needs a declaration, any value checks ahead of the opening, and a branch after it.
int main(int argc, char** argv) {
    CLI::App app{
        "Makes, shows and changes a Keelson world: the directory of simulated disks, network shares,\n"
        "machine preferences and keychain that Keelson's services work on."};
    // Exactly one command must be given; the branches below rely on it, since they test the
    // commands one after another and stop at the first match.
    app.require_subcommand(1);
    // The parser keeps references to the variables bound here and below and writes them during
    // `app.parse`, so they must be declared in this function's scope and live until then.
    std::string worldOption;
    app.add_option("--world", worldOption,
                   "The world directory (else KEELSON_WORLD, else $XDG_STATE_HOME/keelson; "
                   "/var/lib/keelson/world for root)");
    app.footer(
        "Passwords are never arguments (every user of the machine can read a command line): they are read\n"
        "from standard input (-), a file or /dev/fd/N, or generated and printed once.\n"
        "Exit status: 0 done (a change says what it changed); 1 the world is missing or damaged, or it\n"
        "refused or failed the change (a name or value it cannot hold, a full disk; the message says "
        "which);\n"
        "2 the command line is wrong (an unknown command, option or fault point, a value of the wrong "
        "form),\n"
        "and nothing was read or changed.");

    // create-demo, create
    auto* demo =
        app.add_subcommand("create-demo", "Make the demo world (in DIR, else the chosen world directory)");
    std::string demoDirectory;
    worldtool::DemoOptions demoOptions;
    std::string sharePasswordSource, stationPasswordSource, adminPasswordSource;
    // Optional: an empty string after parsing means that no DIR was given, and the chosen world
    // directory is used instead.
    demo->add_option("DIR", demoDirectory, "A missing or empty directory");
    // The defaults come from DemoOptions, and `capture_default_str` copies the current value into
    // the help text, so the two cannot drift apart.
    demo->add_option("--computer-name", demoOptions.computerName, "The computer's name")
        ->capture_default_str();
    demo->add_option("--user", demoOptions.user, "The user's account name")->capture_default_str();
    demo->add_option("--share-password-file", sharePasswordSource,
                     "Read the file server account's password from FILE (- standard input; else generated)")
        ->type_name("FILE");
    demo->add_option("--station-password-file", stationPasswordSource,
                     "Read the base station disk's password from FILE (- standard input; else generated)")
        ->type_name("FILE");
    demo->add_option("--admin-password-file", adminPasswordSource,
                     "Read the administrator password from FILE (- standard input; else generated)")
        ->type_name("FILE");
    demo->add_option("--step-seconds", demoOptions.stepSeconds,
                     "Pause between progress steps of disk work, 0 to 60")
        ->capture_default_str();
    demo->footer("Several passwords read from standard input come one a line, in the order share, station, "
                 "administrator.");
    // The old password arguments, refused with the reason (a hidden group: they are not offered).
    std::vector<std::string> passwordArguments(5);
    // The options hold references to the elements, so the vector gets its full size first and must
    // not grow afterwards. Slots 0 to 2 belong to create-demo, 3 to add-share and 4 to
    // add-disk-image. The options exist only to be recognised: after parsing only their count is
    // looked at, not the text.
    demo->add_option("--share-password", passwordArguments[0])->group("");
    demo->add_option("--station-password", passwordArguments[1])->group("");
    demo->add_option("--admin-password", passwordArguments[2])->group("");
    auto* createEmpty = app.add_subcommand("create", "Make an empty world (in DIR, else the chosen one)");
    std::string emptyDirectory;
    createEmpty->add_option("DIR", emptyDirectory, "A missing or empty directory");

    auto* showCommand = app.add_subcommand(
        "show", "Print the world: machine, disks, servers and shares, destinations, faults (exit 1 when "
                "a part of it is damaged)");

    // add-disk
    auto* addDiskCommand = app.add_subcommand("add-disk", "Add a disk with volumes");
    // These initial values are the defaults shown in the help. Size, layout and scheme stay text
    // here and are checked after parsing, where the refusal can quote the value or list the
    // choices.
    std::string diskName, diskSize = "500G", layout = "partitions", scheme = "GPT", protocol = "USB";
    std::vector<std::string> volumeSpecs, volumeUUIDs;
    bool internal = false;
    addDiskCommand->add_option("NAME", diskName, "The disk's media name")->required();
    addDiskCommand->add_option("--size", diskSize, "Size: bytes or 500G, 2T, …")->capture_default_str();
    addDiskCommand
        ->add_option("--layout", layout,
                     "partitions | container | lvg | blank (container: Bramble volumes; partitions and lvg: "
                     "Plank, ExFAT, FAT32)")
        ->capture_default_str();
    addDiskCommand->add_option("--scheme", scheme, "GPT | MBR")->capture_default_str();
    addDiskCommand->add_option("--protocol", protocol, "How it is attached")->capture_default_str();
    addDiskCommand->add_flag("--internal", internal, "An internal disk");
    addDiskCommand->add_option(
        "--volume", volumeSpecs,
        "NAME[:PERSONALITY[:ROLE]] (repeatable); personalities: Bramble, \"Case-sensitive Bramble\", "
        "\"Plank Journaled\", \"Case-sensitive Plank Journaled\", ExFAT, FAT32; roles: System, Data, Backup");
    // UUIDs pair with volumes by position alone, so giving one to the second volume requires one
    // for the first as well.
    addDiskCommand->add_option(
        "--uuid", volumeUUIDs,
        "The known UUID of a volume (repeatable: the first for the first --volume, …)");

    // add-share
    auto* addShareCommand = app.add_subcommand("add-share", "Add a share (and its server when new)");
    std::string host, shareName, serverName, guest = "none", capacity, sharePasswordFile;
    std::vector<std::string> protocols, accounts, rights;
    bool baseStation = false, noImages = false, noReconnect = false, passwordOnly = false;
    std::string mac;
    addShareCommand->add_option("HOST", host, "The server's host name, as URLs name it")->required();
    addShareCommand->add_option("SHARE", shareName, "The share's name")->required();
    // The options marked "new server" are read only when HOST is not yet in the world; for a
    // server that exists they change nothing.
    addShareCommand->add_option("--server-name", serverName, "The server's display name (new server)");
    addShareCommand->add_flag("--base-station", baseStation, "The server is a base station (new server)");
    addShareCommand->add_option("--mac", mac, "A base station's MAC address");
    addShareCommand->add_flag("--password-only", passwordOnly, "One password, no user names (new server)");
    addShareCommand->add_option("--account", accounts, "An account USER of the server (repeatable)");
    addShareCommand
        ->add_option("--password-file", sharePasswordFile,
                     "Read the accounts' password from FILE (else from standard input, or generated with "
                     "--generate-password)")
        ->type_name("FILE");
    addShareCommand->add_option("--password", passwordArguments[3])->group("");
    bool generateSharePassword = false;
    addShareCommand->add_flag("--generate-password", generateSharePassword,
                              "Generate and print the password");
    // The list stays empty when the option is left out, and `smb` is filled in after parsing. A
    // default placed in the vector here would be harder to tell from a protocol that the user
    // named.
    addShareCommand->add_option("--protocol", protocols, "smb | quoin (repeatable; default smb)");
    // Giving even one right switches off the default of read-write for each account, so the list
    // must then name each user who is to have access.
    addShareCommand->add_option("--access", rights, "USER:read-write|read-only|none (repeatable)");
    addShareCommand->add_option("--guest", guest, "Guest access: read-write | read-only | none")
        ->capture_default_str();
    addShareCommand->add_flag("--no-backup-images", noImages, "The share does not allow backup disk images");
    addShareCommand->add_flag("--no-reconnect-settings", noReconnect, "SMB reconnect settings cannot be set");
    addShareCommand->add_option("--capacity", capacity, "Size: bytes or 2T, …");

    // add-destination
    auto* addDestinationCommand = app.add_subcommand(
        "add-destination", "Configure a backup destination, as the pane stores one after setting it up");
    worldtool::DestinationOptions destination;
    std::string destinationQuota;
    // Options bound to a std::optional stay empty unless they are given, which lets
    // `addDestination` tell a missing value from an empty one.
    addDestinationCommand->add_option("--volume", destination.volume,
                                      "A local volume of the world, by name or UUID");
    addDestinationCommand->add_option("--volume-uuid", destination.volumeUUID,
                                      "A local volume's UUID (the world need not have the volume)");
    addDestinationCommand->add_option("--url", destination.url,
                                      "A share: smb://[USER@]HOST/SHARE or quoin://… (no password)");
    addDestinationCommand->add_flag("--base-station", destination.baseStation,
                                    "The share is a base station's disk");
    addDestinationCommand->add_option("--id", destination.id, "The destination ID (else a new UUID)");
    addDestinationCommand->add_option("--name", destination.name,
                                      "The name shown (else the volume's or share's)");
    // Bound to a string rather than to `quotaBytes`, because sizes such as 500G need `parseSize`,
    // which runs after parsing.
    addDestinationCommand->add_option("--quota", destinationQuota,
                                      "A disk-usage limit: bytes or 500G, 2T, …");
    addDestinationCommand->add_option("--encryption", destination.encryptionState,
                                      "0 not encrypted, 1 encrypted at setup, 2 encrypted before");
    addDestinationCommand->add_option("--disk-image-keychain-uuid", destination.diskImageKeychainUUID,
                                      "The keychain item of an encrypted disk image");
    addDestinationCommand->add_option("--mac", destination.macAddress, "A base station's MAC address");
    addDestinationCommand->add_option("--filesystem-type", destination.filesystemTypeName,
                                      "The volume's file system type name (bramble, plank, …)");
    addDestinationCommand->add_option("--trusted", destination.trustedUUIDs,
                                      "A trusted volume UUID (repeatable; default: the volume's own)");
    addDestinationCommand->add_option("--exclude", destination.excludedPaths,
                                      "A path excluded from this destination only (repeatable)");

    // set-status
    auto* setStatusCommand =
        app.add_subcommand("set-status", "Set a destination's last backup result, as the daemon reports it");
    worldtool::StatusOptions status;
    setStatusCommand->add_option("DESTINATION-ID", status.destinationID, "A configured destination")
        ->required();
    // The code defaults to 0, so `set-status ID` with nothing else records a success.
    setStatusCommand->add_option("--code", status.code, "The result code (0: success)")
        ->capture_default_str();
    setStatusCommand->add_option("--domain", status.domain,
                                 "The error's domain (default org.keelson.backup.error)");
    setStatusCommand->add_option("--description", status.description,
                                 "The error's text (its alert's message)");
    setStatusCommand->add_option("--suggestion", status.suggestion, "The error's recovery suggestion");
    setStatusCommand->add_option("--recovery-option", status.recoveryOptions,
                                 "A button of the error's alert (repeatable, in order)");
    setStatusCommand->footer(
        "A running keelsond rewrites the status when it next reports on the destination.");

    // set-fault
    auto* setFault = app.add_subcommand(
        "set-fault", "Make the next COUNT calls of a service's operation fail with ERROR (COUNT 0 removes)");
    std::string faultService, faultOperation, faultError;
    int64_t faultCount = 1;
    setFault->add_option("SERVICE", faultService, "DiskManagement, NetConnect, keelsond, Keelson")
        ->required();
    setFault->add_option("OPERATION", faultOperation, "See `keelson-world faults`")->required();
    // Read as text so that `parseInteger` can take hexadecimal as well as decimal numbers. For
    // `firstSnapshot.hold` the value is a duration in milliseconds and not an error.
    setFault->add_option("ERROR", faultError, "The error number or status, e.g. -69730 (or milliseconds)")
        ->required();
    setFault->add_option("COUNT", faultCount, "How many calls fail")->capture_default_str();
    auto* listFaults = app.add_subcommand("faults", "List the fault points of the services");
    auto* clearFaults = app.add_subcommand("clear-faults", "Remove every injected fault");

    // set-battery
    auto* setBattery =
        app.add_subcommand("set-battery", "Say whether the machine has a battery and runs on it");
    std::string batteryPresence, batteryPower;
    // Plain strings, checked by hand after parsing because what POWER may be depends on PRESENCE.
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
    std::string imageHost, imageShare, imageComputer, imageVolume, imagePasswordFile;
    bool imageEncrypted = false, generateImagePassword = false;
    addImage->add_option("HOST", imageHost, "The share's server")->required();
    addImage->add_option("SHARE", imageShare, "The share (mounted or not)")->required();
    addImage->add_option("--computer-name", imageComputer, "Whose image (default: this world's computer)");
    addImage->add_option("--volume-name", imageVolume, "The image's volume name (default: Backups of NAME)");
    // Either `--encrypted` or `--password-file` alone is enough to encrypt; the first reads
    // standard input, the second its file.
    addImage->add_flag("--encrypted", imageEncrypted, "Encrypt it; the password is read from standard input");
    addImage->add_option("--password-file", imagePasswordFile, "Encrypt it with the password read from FILE")
        ->type_name("FILE");
    addImage->add_flag("--generate-password", generateImagePassword, "Encrypt it with a generated password");
    addImage->add_option("--password", passwordArguments[4])->group("");

    // set-admin-password
    auto* setAdmin =
        app.add_subcommand("set-admin-password", "Set the administrator password (kept as a salted hash)");
    bool generateAdmin = false;
    setAdmin->add_flag("--generate", generateAdmin, "Generate and print one");
    setAdmin->footer("Without --generate the password is read from standard input (hidden on a terminal).");

    // Every program takes --machine; this one works on worlds only, and says so before anything else.
    bool machine = false;
    // Declared so that the help lists it. The variable is not read, because the scan that follows
    // refuses the argument before the parser sees it.
    app.add_flag("--machine", machine,
                 "Refused: keelson-world makes and changes world directories, and this computer is none");
    // Looks at the raw arguments, so `--machine` is refused wherever it stands, even after a
    // command or beside other mistakes that the parser would report first.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--machine")
            return usage(
                "--machine is not taken: keelson-world makes and changes world directories, and this "
                "computer is none (its disks, preferences and keychain are the system's). "
                "keelson-settings --machine shows them.");
    // An unknown command is named, with where to look.
    if (const auto word = commandWord(argc, argv)) {
        bool known = false;
        // The empty filter selects the overload that lists every declared command. The overload
        // without arguments lists only the commands already parsed, and before `app.parse` there
        // are none.
        for (const CLI::App* command : app.get_subcommands({}))
            known = known || command->check_name(*word);
        if (!known)
            return usage("“" + *word +
                         "” is not a command of keelson-world; `keelson-world --help` lists them.");
    }
    try {
        // The parser reports both errors and requests for help by throwing.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& parseError) {
        // `exit` prints the help or the error message and returns the library's own code. That is
        // 0 for `--help`; each of the library's other codes becomes 2, so that callers see only
        // the documented exit codes.
        const int printed = app.exit(parseError);
        return printed == 0 ? 0 : kUsage;
    }

    // Refuses the old password arguments once parsing has shown that they were really given, and
    // before any command acts. The lookup comes before `count` because not each command declares
    // each name, and `count` throws for an unknown option. The message names the option but does
    // not repeat its value; the replacement is formed by adding `-file`, as in
    // `--station-password-file`.
    for (const CLI::App* command : {demo, addShareCommand, addImage})
        for (const char* name : {"--share-password", "--station-password", "--admin-password", "--password"})
            if (command->get_option_no_throw(name) && command->count(name))
                return usage(std::string(name) +
                             " is not taken: every user of the machine can read a command line. Give the "
                             "password in a file with " +
                             name + "-file FILE, or on standard input with " + name + "-file -.");

    // A command converts to true when it was on the command line. The list is built into the
    // program, so it is printed before a world is looked for and works without one.
    if (*listFaults) {
        for (const auto& point : worldtool::knownFaultPoints())
            std::cout << point.service << " " << point.operation << "  — " << point.meaning << "\n";
        return 0;
    }

    Error error;
    // An empty string alone could mean "not given" or "given as empty", so the parser's count
    // decides. An empty optional lets the default directory be chosen.
    const std::optional<std::string> given =
        app.count("--world") ? std::optional<std::string>(worldOption) : std::nullopt;
    // An empty value, as an unset shell variable produces, is refused; falling back to the default
    // here could change a world that the user did not mean.
    if (given && given->empty())
        return usage("--world needs a directory; leave the option out to use the default world.");
    // These two commands are handled before `openChosenWorld`, since the world that they are to
    // make does not exist yet.
    if (*demo || *createEmpty) {
        const std::string& named = *demo ? demoDirectory : emptyDirectory;
        fs::path directory = named;
        // DIR takes precedence over `--world`, which is consulted only when DIR was left out.
        if (directory.empty()) {
            const auto choice =
                chooseWorldDirectory(given ? std::optional<fs::path>(*given) : std::nullopt, &error);
            if (!choice)
                return report(error);
            directory = choice->directory;
        }
        if (*createEmpty) {
            // The path is made absolute against the current directory, while the message below
            // prints it as it was given or chosen.
            if (!World::create(fs::absolute(directory), WorldDescription{}, &error))
                return report(error);
            std::cout << "Made an empty world in " << directory.string() << "\n";
            return 0;
        }
        // Passwords given come from standard input or files, in this order.
        const std::pair<std::string*, std::optional<std::string>*> sources[] = {
            {&sharePasswordSource, &demoOptions.sharePassword},
            {&stationPasswordSource, &demoOptions.stationPassword},
            {&adminPasswordSource, &demoOptions.adminPassword}};
        const char* prompts[] = {
            "File server account password: ", "Base station disk password: ", "Administrator password: "};
        // Each source "-" takes the next line of standard input, so this order is the one that the
        // footer promises. With `-` for share and administrator only, the first line is the
        // share's password and the second the administrator's. An empty source is skipped and
        // leaves its optional empty, which asks `createDemo` to generate that password. `prompts`
        // uses the same index and must keep the same order.
        for (size_t i = 0; i < std::size(sources); ++i) {
            if (sources[i].first->empty())
                continue;
            const auto password = worldtool::readSecret(*sources[i].first, prompts[i], &error);
            // Counts as a wrong command line: at this point nothing has been made.
            if (!password)
                return usage(error.localizedDescription());
            *sources[i].second = *password;
        }
        // Exceptions, such as those the filesystem library throws, are turned into a world error
        // here, so that they end in a message and exit code 1 instead of stopping the program.
        try {
            // InvalidArgument means that an option's value was unacceptable, which is a mistake on
            // the command line and gives 2; each other failure gives 1.
            if (!worldtool::createDemo(fs::absolute(directory), demoOptions, std::cout, &error))
                return error.is(kWorldErrorDomain, WorldErrorCode::InvalidArgument)
                           ? usage(error.localizedDescription())
                           : report(error);
        } catch (const std::exception& exception) {
            return report(worldError(WorldErrorCode::WriteFailed,
                                     std::string("The demo world could not be made: ") + exception.what()));
        }
        return 0;
    }

    // What the command line alone decides is checked before the world is opened.
    std::optional<int64_t> restrictBits, faultNumber;
    // `restrictBits` and `faultNumber` are set only for their own command. The branches after the
    // opening dereference them without a test, relying on the same condition having been true
    // here.
    if (*restrict) {
        restrictBits = worldtool::parseInteger(bits);
        // The mask must list the same bits as `restrictionNames` and the message below.
        constexpr int64_t known =
            RestrictedSettingsOptions::kBackupActions | RestrictedSettingsOptions::kAddDestinations |
            RestrictedSettingsOptions::kRemoveDestinations | RestrictedSettingsOptions::kBackupFrequency |
            RestrictedSettingsOptions::kBackUpOnBattery | RestrictedSettingsOptions::kExclusions;
        // Negative numbers go first, because their sign bits would otherwise turn up in the list
        // of unknown bits.
        if (!restrictBits || *restrictBits < 0)
            return usage("“" + bits + "” is not a set of bits.");
        // Only the bits outside the mask are named: for 0x3, bit 0x1 is known, so the message
        // shows 0x2.
        if (*restrictBits & ~known)
            return usage("“" + bits + "” has bits that lock nothing (" + hex(*restrictBits & ~known) +
                         "); the bits are 0x1, 0x4, 0x8, 0x10, 0x20 and 0x40.");
    }
    if (*setFault) {
        faultNumber = worldtool::parseInteger(faultError);
        if (!faultNumber)
            return usage("“" + faultError + "” is not an error number.");
        if (faultCount < 0)
            return usage("COUNT is 0 or more.");
        // The check covers service and operation as a pair and also applies when COUNT is 0, so a
        // misspelt removal is refused and not reported as done.
        if (!worldtool::isKnownFaultPoint(faultService, faultOperation))
            return usage("“" + faultService + " " + faultOperation +
                         "” is not a fault point of the services; `keelson-world faults` lists them.");
        // For this operation ERROR is a time, hence the range of its own: at most 600,000
        // milliseconds, which is ten minutes.
        if (faultOperation == "firstSnapshot.hold" && (*faultNumber < 0 || *faultNumber > 600'000))
            return usage("The first snapshot is held 0 to 600000 milliseconds.");
    }
    if (*setBattery) {
        if (batteryPresence != "present" && batteryPresence != "absent" && batteryPresence != "machine")
            return usage("PRESENCE is present, absent or machine.");
        // POWER may be left out, also with `present`; the state built later then means on power.
        if (!batteryPower.empty() && batteryPower != "on-battery" && batteryPower != "on-power")
            return usage("POWER is on-battery or on-power.");
        if (batteryPresence == "absent" && batteryPower == "on-battery")
            return usage("A machine without a battery cannot run on it.");
        // `machine` removes the world's own battery state, so there would be nowhere to keep a
        // POWER given with it.
        if (batteryPresence == "machine" && !batteryPower.empty())
            return usage("The machine says itself how it is powered; give no POWER with machine.");
    }
    // Without `--quota` the optional stays empty, which means no limit was asked for and differs
    // from a limit of 0.
    if (*addDestinationCommand && !destinationQuota.empty()) {
        destination.quotaBytes = worldtool::parseSize(destinationQuota);
        if (!destination.quotaBytes)
            return usage("“" + destinationQuota + "” is not a size.");
    }

    // The request is filled in completely before the world is opened, so a bad size, scheme or
    // layout is refused with 2 and nothing touched. It stays unused for other commands.
    NewDisk disk;
    if (*addDiskCommand) {
        disk.mediaName = diskName;
        const auto size = worldtool::parseSize(diskSize);
        if (!size)
            return usage("“" + diskSize + "” is not a size.");
        disk.size = *size;
        disk.internal = internal;
        disk.protocol = protocol;
        // Both the scheme and the layout must match exactly, including upper and lower case; `gpt`
        // is refused.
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
        // Fewer UUIDs than volumes are fine: the volumes left over have none set here.
        if (volumeUUIDs.size() > volumeSpecs.size())
            return usage("Each --uuid belongs to a --volume; there are more UUIDs than volumes.");
        for (size_t i = 0; i < volumeSpecs.size(); ++i) {
            const std::string& spec = volumeSpecs[i];
            NewVolume volume;
            // Splits NAME[:PERSONALITY[:ROLE]] at its first two colons. In
            // "Backups:Bramble:Backup" they stand at 7 and 15, so the name is characters 0 to 6,
            // the personality starts at 8 and is 15 - 7 - 1 = 7 characters long, and the role
            // starts at 16. Without a colon the name is the whole text.
            const size_t first = spec.find(':');
            volume.name = spec.substr(0, first);
            // The default depends on the layout, so the layout must be settled before this loop:
            // "Data" alone becomes Bramble in a container and Plank Journaled elsewhere.
            volume.personality = disk.layout == NewDisk::Layout::Container ? "Bramble" : "Plank Journaled";
            if (first != std::string::npos) {
                const size_t second = spec.find(':', first + 1);
                volume.personality = spec.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                        : second - first - 1);
                // The rest of the text is one role, so a volume gets at most one here, and a
                // further colon would be part of it.
                if (second != std::string::npos)
                    volume.roles.push_back(spec.substr(second + 1));
            }
            if (i < volumeUUIDs.size())
                volume.uuid = volumeUUIDs[i];
            disk.volumes.push_back(std::move(volume));
        }
    }
    ShareRecord share;
    if (*addShareCommand) {
        share.name = shareName;
        // This default is applied before the check below, so given and default protocols pass
        // through the same test.
        share.protocols = protocols.empty() ? std::vector<std::string>{kSMBScheme} : protocols;
        for (const std::string& protocolName : share.protocols)
            if (protocolName != kSMBScheme && protocolName != kLegacyProtocolScheme)
                return usage("The protocols are smb and quoin.");
        for (const std::string& spec : rights) {
            // Searching from the end lets a user name contain colons: "a:b:ro" gives the user
            // "a:b" and the right "ro".
            const size_t colon = spec.rfind(':');
            const auto right = colon == std::string::npos ? std::nullopt : parseRight(spec.substr(colon + 1));
            // Refuses a missing colon, an unknown right, and an empty user name as in ":ro".
            if (!right || colon == 0)
                return usage("“" + spec + "” is not USER:read-write|read-only|none.");
            share.access.emplace_back(spec.substr(0, colon), *right);
        }
        // Applies only when no `--access` was given at all; rights are not completed account by
        // account.
        if (rights.empty())
            for (const std::string& user : accounts)
                share.access.emplace_back(user, AccessRight::ReadWrite);
        const auto guestRight = parseRight(guest);
        if (!guestRight)
            return usage("Guest access is read-write, read-only or none.");
        share.guestAccess = *guestRight;
        share.supportsBackupDiskImages = !noImages;
        share.reconnectConfigurable = !noReconnect;
        // When the option is missing, the record keeps the capacity it was created with.
        if (!capacity.empty()) {
            const auto bytes = worldtool::parseSize(capacity);
            if (!bytes)
                return usage("“" + capacity + "” is not a size.");
            share.capacity = *bytes;
        }
    }
    // Until here the commands that change an existing world have only checked values. From here
    // on, failures reported by the world give exit code 1.
    const auto world = openChosenWorld(given, &error);
    if (!world)
        return report(error);
    // The log's path comes from the world, so the log cannot be opened any earlier.
    kl::log::openLogFile(world->logFilePath());

    // Damage does not stop the printing; it only changes the exit code to 1, so a script can
    // detect it without reading the text.
    if (*showCommand)
        return worldtool::show(world, std::cout) ? 0 : kRefused;
    if (*addDiskCommand) {
        const auto added = addDisk(*world, disk, &error);
        if (!added)
            return report(error);
        std::cout << "Added " << added->device << " “" << added->mediaName << "”\n";
        return 0;
    }
    if (*addShareCommand) {
        // Remembered for the rest of the branch: it decides whether a server is made first and
        // whether that server is removed again should the share fail.
        const bool newServer = !loadServer(*world, host);
        if (newServer) {
            NewServer server;
            server.host = host;
            server.displayName = serverName;
            server.kind = baseStation ? ServerRecord::Kind::BaseStation : ServerRecord::Kind::FileServer;
            server.macAddress = mac;
            server.passwordOnly = passwordOnly;
            // A server without accounts needs no password, so nothing is read or generated for it.
            if (!accounts.empty()) {
                std::string password;
                // A generated password takes precedence over `--password-file`. It is printed
                // before the server is added, so seeing it does not yet mean that the command
                // succeeded; the exit code tells.
                if (generateSharePassword) {
                    password = generatePassword();
                    std::cout << "Generated password for the accounts of " << host << ": " << password
                              << "\n";
                } else {
                    const auto read =
                        worldtool::readSecret(sharePasswordFile.empty() ? "-" : sharePasswordFile,
                                              "Password for the accounts of " + host + ": ", &error);
                    // The world is still unchanged here, and a missing password is treated as a
                    // mistake on the command line.
                    if (!read)
                        return usage("An account needs a password: " + error.localizedDescription());
                    password = *read;
                }
                // All accounts of one call share the same password; `add-share` has no way to give
                // them different ones.
                for (const std::string& user : accounts)
                    server.accounts.push_back({user, password});
            }
            // The server must be there before its share, because `addShare` refers to it by host
            // name.
            if (!addServer(*world, server, &error))
                return report(error);
        } else if (!accounts.empty()) {
            // Accounts given for an existing server are refused before the share is added. Adding
            // the share and dropping the accounts would let the user believe that they had been
            // created.
            return report(
                worldError(WorldErrorCode::AlreadyExists,
                           "The server " + host + " exists; add-share does not change its accounts."));
        }
        if (!addShare(*world, host, share, &error)) {
            // A server made for a share that the world refused goes again: nothing half-made stays.
            if (newServer) {
                // The non-throwing form of `remove` is used, so a failed clean-up cannot replace
                // the reason why the share was refused, which is what gets reported. A server that
                // existed before the command is left alone.
                std::error_code ignored;
                fs::remove(serverFilePath(*world, host), ignored);
            }
            return report(error);
        }
        std::cout << "Added the share “" << shareName << "” of " << host << "\n";
        return 0;
    }
    if (*addDestinationCommand) {
        const auto id = worldtool::addDestination(world, destination, &error);
        if (!id)
            return report(error);
        std::cout << "Added the destination " << *id << "\n";
        return 0;
    }
    if (*setStatusCommand) {
        if (!worldtool::setStatus(world, status, &error))
            return report(error);
        // Uses the same rule as StatusOptions: success needs both code 0 and no description. Code
        // 0 with a description therefore prints "failed with 0".
        std::cout << "The last backup to " << status.destinationID << " now "
                  << (status.code == 0 && !status.description ? std::string("succeeded")
                                                              : "failed with " + std::to_string(status.code))
                  << "\n";
        return 0;
    }
    if (*setFault) {
        if (!world->setFault({faultService, faultOperation, *faultNumber, faultCount}, &error))
            return report(error);
        // COUNT 0 removes the fault, so it needs its own wording. Otherwise the noun and the verb
        // follow the count: "the next 1 call fails with -69730", but "the next 3 calls fail with
        // -69730".
        if (faultCount == 0)
            std::cout << "Removed the fault " << faultService << " " << faultOperation << "\n";
        else
            std::cout << faultService << " " << faultOperation << ": the next " << faultCount << " call"
                      << (faultCount == 1 ? "" : "s") << " fail" << (faultCount == 1 ? "s" : "") << " with "
                      << *faultNumber << "\n";
        return 0;
    }
    if (*clearFaults) {
        // Read before clearing, since afterwards there is nothing left to count. If the list
        // cannot be read the faults are still cleared, and the message gives 0.
        const auto before = world->faults();
        if (!world->clearFaults(&error))
            return report(error);
        const size_t count = before ? before->size() : 0;
        std::cout << "Removed " << count << " injected fault" << (count == 1 ? "" : "s") << "\n";
        return 0;
    }
    if (*setBattery) {
        std::optional<BatteryState> state;
        // Only `machine` leaves the state empty, which removes the stored one. `absent` gives
        // neither battery nor battery power, and `present` without POWER gives a battery that is
        // not in use.
        if (batteryPresence != "machine")
            state = BatteryState{batteryPresence == "present", batteryPower == "on-battery"};
        std::optional<BatteryState> was;
        // The old value is copied inside the callback, from the same description that is then
        // changed, so the "was" in the message is what this update replaced. Returning true
        // accepts the change.
        const bool written = world->updateDescription(
            [&](WorldDescription& description, Error*) {
                was = description.battery;
                description.battery = state;
                return true;
            },
            &error);
        if (!written)
            return report(error);
        std::cout << "Battery: " << batteryText(state) << " (was: " << batteryText(was) << ")\n";
        return 0;
    }
    if (*restrict) {
        int64_t was = 0;
        // The new value replaces the old set and is not merged with it: setting 0x4 over 0x10
        // leaves only 0x4, and 0 unlocks everything.
        const bool written = world->updateDescription(
            [&](WorldDescription& description, Error*) {
                was = description.restrictedSettings;
                description.restrictedSettings = *restrictBits;
                return true;
            },
            &error);
        if (!written)
            return report(error);
        std::cout << "Restricted settings: " << hex(*restrictBits) << " (" << restrictionNames(*restrictBits)
                  << "; was " << hex(was) << ")\n";
        return 0;
    }
    if (*addImage) {
        // Unlike `add-share`, this command does not make a server, so a failed load is an error
        // and its reason is asked for.
        const auto server = loadServer(*world, imageHost, &error);
        if (!server)
            return report(error);
        // This `share` hides the record of the same name that `add-share` fills in. It is looked
        // up in `server`, which stays in scope for as long as the pointer is used.
        const ShareRecord* share = server->share(imageShare);
        if (!share)
            return report(worldError(WorldErrorCode::NotFound,
                                     "The server " + imageHost + " has no share “" + imageShare + "”."));
        World::setCurrent(world); // the image is made inside this world only
        KLDiskImage::CreationOptions options;
        // The calls to KLSystemInformation take no world as an argument, so the current world must
        // be set before them. This computer's host UUID goes with its own name only; an image for
        // a computer named by the user gets an empty one.
        options.computerName = imageComputer.empty() ? KLSystemInformation::computerName() : imageComputer;
        options.hostUUID = imageComputer.empty() ? KLSystemInformation::hostUUID() : "";
        // Built from `options.computerName`, which must be set first: for "Studio" the default is
        // "Backups of Studio".
        options.volumeName = imageVolume.empty() ? "Backups of " + options.computerName : imageVolume;
        // `--generate-password` wins over the other two options. When none of the three is given,
        // `options.password` stays empty and the image is not encrypted.
        if (generateImagePassword) {
            options.password = generatePassword();
            std::cout << "Disk image password: " << *options.password << "\n";
        } else if (!imagePasswordFile.empty() || imageEncrypted) {
            const auto read = worldtool::readSecret(imagePasswordFile.empty() ? "-" : imagePasswordFile,
                                                    "Disk image password: ", &error);
            if (!read)
                return usage(error.localizedDescription());
            options.password = *read;
        }
        // The image is written to the directory that holds the share's contents in the world, so
        // the share need not be mounted.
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
            // Calls `readPassword` directly because this command takes no file as a source. An
            // empty line therefore has to be refused here, together with a failed read.
            const auto read = worldtool::readPassword("New administrator password: ");
            if (!read || read->empty())
                return usage("No password given.");
            password = *read;
        }
        if (!world->setAdminPassword(password, &error))
            return report(error);
        std::cout << "Set the administrator password\n";
        return 0;
    }
    // Each command declared above returns from its own branch, so this is reached only if a
    // command is added without one; it would then do nothing and still report success.
    return 0;
}
