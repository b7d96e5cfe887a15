#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/WorldError.h"
#include "tests/Support/TestWorld.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace kl;
using namespace kl::world;
using kl::test::TestWorld;
namespace fs = std::filesystem;

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(WorldChoice, FollowsOptionThenEnvironmentThenStateFolders) {
    struct Case {
        const char* name;
        std::optional<fs::path> option;
        std::map<std::string, std::string> environment;
        bool root;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"option first", "/w/option", {{"KEELSON_WORLD", "/w/env"}}, false, "/w/option"},
        {"then the variable",
         std::nullopt,
         {{"KEELSON_WORLD", "/w/env"}, {"XDG_STATE_HOME", "/s"}},
         false,
         "/w/env"},
        {"then the state home",
         std::nullopt,
         {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}},
         false,
         "/s/keelson"},
        {"a relative state home is ignored",
         std::nullopt,
         {{"XDG_STATE_HOME", "s"}, {"HOME", "/h"}},
         false,
         "/h/.local/state/keelson"},
        {"an empty variable counts as unset",
         std::nullopt,
         {{"KEELSON_WORLD", ""}, {"HOME", "/h"}},
         false,
         "/h/.local/state/keelson"},
        {"root uses the system folder", std::nullopt, {{"HOME", "/root"}}, true, "/var/lib/keelson/world"},
        {"nothing to go on", std::nullopt, {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lookup = [&](const char* name) -> const char* {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? nullptr : it->second.c_str();
        };
        Error error;
        const auto choice = chooseWorldDirectory(c.option, lookup, c.root, &error);
        ASSERT_EQ(choice.has_value(), c.expected.has_value());
        if (choice)
            EXPECT_EQ(choice->directory, fs::path(*c.expected));
        else
            EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::NoWorld));
    }
}

TEST(WorldOpening, RefusesWhatIsNoWorldADamagedOneAndANewerOne) {
    TestWorld world;
    Error error;
    // The path lies inside a world but is not one itself, which is a different error from a
    // damaged world.
    EXPECT_FALSE(World::open(world.root() / "prefs", &error));
    EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::NotAWorld));

    TestWorld::writeFile(world->descriptionPath(), "not a plist");
    EXPECT_FALSE(World::open(world.root(), &error));
    EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::Corrupt));
    EXPECT_NE(error.localizedDescription().find("world.plist"), std::string::npos);

    // A sound property list with a supported version but a string where an integer belongs. The
    // message has to name the key.
    const auto wrongType = PropertyList::write(Dictionary{{"Version", 1}, {"RestrictedSettings", "all"}},
                                               PropertyListFormat::XML);
    ASSERT_TRUE(writeFileAtomically(world->descriptionPath(), std::span<const uint8_t>(*wrongType)));
    EXPECT_FALSE(World::open(world.root(), &error));
    EXPECT_NE(error.localizedDescription().find("“RestrictedSettings” is not an integer"), std::string::npos)
        << error.localizedDescription();

    // Version 99 is higher than this code supports. The bytes are kept in `newer` to show later
    // that the file was left as it was.
    const auto newer = PropertyList::write(Dictionary{{"Version", 99}}, PropertyListFormat::XML);
    ASSERT_TRUE(writeFileAtomically(world->descriptionPath(), std::span<const uint8_t>(*newer)));
    EXPECT_FALSE(World::open(world.root(), &error));
    EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::NewerVersion));
    // Refused, not rewritten.
    EXPECT_EQ(contents(world->descriptionPath()), std::string(newer->begin(), newer->end()));
    // This world object was opened while the file was still good. The edit itself returns true, so
    // the refusal shows that the update reads the file again before it writes.
    EXPECT_FALSE(world->updateDescription([](WorldDescription&, Error*) { return true; }, &error));
    EXPECT_EQ(contents(world->descriptionPath()), std::string(newer->begin(), newer->end()));
}

TEST(WorldBackend, OneRuleForEveryProgram) {
    ::unsetenv("KEELSON_WORLD");
    struct Case {
        bool world, machine, installed;
        std::optional<Backend> expected;
    };
    for (const Case& c : {Case{true, false, true, Backend::World}, Case{false, true, false, Backend::Machine},
                          Case{false, false, true, Backend::Machine},
                          Case{false, false, false, Backend::World}, Case{true, true, true, std::nullopt}}) {
        Error error;
        EXPECT_EQ(chooseBackend(c.world, c.machine, c.installed, &error), c.expected)
            << c.world << c.machine << c.installed;
        if (!c.expected) {
            EXPECT_NE(error.localizedDescription().find("--machine"), std::string::npos);
        }
    }
    // The environment names a world as the option does, also for an installed program.
    ::setenv("KEELSON_WORLD", "/nowhere", 1);
    EXPECT_EQ(chooseBackend(false, false, true), Backend::World);
    ::unsetenv("KEELSON_WORLD");
    // Test programs run from the build tree.
    EXPECT_FALSE(isInstalledProgram());
}

TEST(WorldBackend, AMachineKeepsItsFilesWhereItsPathsSayAndHasNoWorldOfItsOwn) {
    TestWorld scratch;
    MachinePaths paths{scratch.root() / "etc", scratch.root() / "state", scratch.root() / "keelsond.sock",
                       scratch.root() / "keelson.log"};
    const auto machine = World::machine(paths);
    ASSERT_TRUE(machine);
    EXPECT_TRUE(machine->isMachine());
    EXPECT_EQ(machine->prefsDirectory(), paths.preferences);
    EXPECT_EQ(machine->keychainDirectory(), paths.state / "keychain");
    EXPECT_EQ(machine->socketPath(), paths.socket);
    EXPECT_EQ(machine->logFilePath(), paths.log);
    EXPECT_EQ(describeBackend(*machine), "this machine");
    // Root (the tests run as root on the machine) makes the folders; the keychain only its own.
    if (::geteuid() == 0) {
        struct stat info {};
        ASSERT_EQ(::stat(machine->keychainDirectory().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::is_directory(paths.preferences));
    }
    EXPECT_EQ(machine->description(), WorldDescription{});
    EXPECT_EQ(machine->faults(), std::vector<Fault>{});
    Error error;
    EXPECT_FALSE(machine->setFault(Fault{"keelsond", "backup", 5, 1}, &error));
    EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::NotOnMachine));
    EXPECT_FALSE(machine->takeFault("keelsond", "backup"));
    EXPECT_FALSE(machine->setAdminPassword("secret", &error));
    EXPECT_FALSE(machine->hasAdminPassword());
    EXPECT_FALSE(machine->updateDescription([](WorldDescription&, Error*) { return true; }, &error));
    // Nothing of a world's layout is made on a machine.
    EXPECT_FALSE(fs::exists(paths.state / "world.plist"));
    EXPECT_FALSE(fs::exists(machine->disksDirectory()));
}

TEST(WorldDescriptionFile, KeepsBatteryRestrictionsAndName) {
    TestWorld world;
    // Returning true from the edit accepts the changes and has them saved.
    ASSERT_TRUE(world->updateDescription([](WorldDescription& description, Error*) {
        description.computerName = "Studio";
        description.battery = BatteryState{true, true};
        description.restrictedSettings = 0x14;
        return true;
    }));
    // A second World object on the same folder can know the new values only from the file.
    const auto reopened = World::open(world.root());
    ASSERT_TRUE(reopened);
    const auto description = reopened->description();
    ASSERT_TRUE(description);
    EXPECT_EQ(description->computerName, "Studio");
    EXPECT_EQ(description->battery, (BatteryState{true, true}));
    EXPECT_EQ(description->restrictedSettings, 0x14);
}

TEST(WorldFaults, AreCountedDownExactlyAcrossThreads) {
    TestWorld world;
    ASSERT_TRUE(world->setFault({"DiskManagement", "erase", -69730, 5}));
    ASSERT_TRUE(world->setFault({"NetConnect", "mount", 13, 1}));
    std::atomic<int> injected{0};
    std::vector<std::thread> threads;
    // Eight threads make three attempts each: 24 attempts for a fault that counts five. Exactly
    // five must get the code and 19 nothing. If two threads could read the same count before
    // either wrote it back, more than five would be injected.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 3; ++j)
                if (world->takeFault("DiskManagement", "erase") == -69730)
                    ++injected;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(injected.load(), 5);
    const auto left = world->faults();
    ASSERT_TRUE(left);
    // A fault that is used up leaves the list, and the fault of the other service is untouched.
    EXPECT_EQ(*left, (std::vector<Fault>{{"NetConnect", "mount", 13, 1}}));
    // Setting a count of zero removes the fault.
    ASSERT_TRUE(world->setFault({"NetConnect", "mount", 13, 0}));
    EXPECT_TRUE(world->faults()->empty());

    // A damaged faults file injects nothing and is not mistaken for a fault.
    TestWorld::writeFile(world->faultsPath(), "garbage");
    EXPECT_FALSE(world->takeFault("NetConnect", "mount"));
    Error error;
    // Taking a fault passes over the damaged file, but setting one reports it as Corrupt.
    EXPECT_FALSE(world->setFault({"NetConnect", "mount", 13, 1}, &error));
    EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::Corrupt));
}

TEST(WorldAdminPassword, IsKeptAsASaltedHashOnlyTheOwnerCanRead) {
    TestWorld world;
    // Before a password is set, a check fails instead of letting the caller in.
    EXPECT_FALSE(world->checkAdminPassword("anything"));
    ASSERT_TRUE(world->setAdminPassword("harbour light"));
    EXPECT_TRUE(world->checkAdminPassword("harbour light"));
    // One extra letter must fail, so the whole password counts and not just its beginning.
    EXPECT_FALSE(world->checkAdminPassword("harbour lights"));
    EXPECT_FALSE(world->checkAdminPassword(""));
    EXPECT_EQ(contents(world->adminPasswordPath()).find("harbour"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(world->adminPasswordPath().c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type; 0600 lets the owner read and
    // write and gives others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Two records of the same password differ: the salt is random.
    const std::string first = contents(world->adminPasswordPath());
    ASSERT_TRUE(world->setAdminPassword("harbour light"));
    EXPECT_NE(contents(world->adminPasswordPath()), first);

    Error error;
    // An empty password is refused when it is set.
    EXPECT_FALSE(world->setAdminPassword("", &error));
    TestWorld::writeFile(world->adminPasswordPath(), "garbage");
    // With a damaged record even the right password fails, so damage never opens the way in.
    EXPECT_FALSE(world->checkAdminPassword("harbour light"));
}

TEST(WorldPasswordHash, RefusesRecordsItCannotTrust) {
    const PasswordHash hash = PasswordHash::make("pw", 1000);
    // The undamaged record is accepted first, so each refusal below comes from the one key that
    // was changed.
    EXPECT_TRUE(PasswordHash::fromValue(hash.toValue())->matches("pw"));
    struct Case {
        const char* name;
        const char* key;
        Value value;
    };
    // The iteration count is tested beyond both ends of its range. 1 << 40 is about 1.1 trillion
    // rounds, which would keep a single password check busy for a very long time if the record
    // were accepted.
    const Case cases[] = {
        {"unknown algorithm", "Algorithm", "MD5"}, {"endless iterations", "Iterations", int64_t{1} << 40},
        {"no iterations", "Iterations", 0},        {"empty salt", "Salt", Data{}},
        {"hash of the wrong type", "Hash", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh value, so damage does not add up from one case to the
        // next.
        Value damaged = hash.toValue();
        damaged.dictionary()->set(c.key, c.value);
        std::string problem;
        EXPECT_FALSE(PasswordHash::fromValue(damaged, &problem));
        EXPECT_FALSE(problem.empty());
    }
}

TEST(WorldDisks, RoundTripAndNameTheDamagedEntry) {
    TestWorld world;
    // Fields that are not named keep their defaults. Volume A is therefore mounted, while B is
    // explicitly not.
    const DiskRecord added =
        world.addDisk({.mediaName = "Mixed",
                       .layout = NewDisk::Layout::Container,
                       .volumes = {{.name = "A", .roles = {"Backup"}, .quota = 5'000'000'000},
                                   {.name = "B", .mounted = false}}});
    auto set = loadDisks(*world);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->disks.size(), 1u);
    EXPECT_EQ(set->disks[0], added);
    // A mounted volume has a folder under volumes/ with its name. The unmounted B still has its
    // store folder, which is named by UUID.
    EXPECT_TRUE(fs::is_directory(world->volumesDirectory() / "A"));
    EXPECT_TRUE(
        fs::is_directory(world->volumeStoreDirectory() / added.partitions[1].container->volumes[1].uuid));

    // The partition at index 1 is the one with the container. Its size becomes a string, and the
    // error must name both the file and the key.
    Value value = added.toValue();
    (*value.dictionary())["Partitions"].array()->at(1).dictionary()->set("Size", "big");
    Error error;
    EXPECT_FALSE(DiskRecord::fromValue(value, "disks/disk2.plist", &error));
    EXPECT_NE(error.localizedDescription().find("disks/disk2.plist"), std::string::npos);
    EXPECT_NE(error.localizedDescription().find("“Size” is not an integer"), std::string::npos);

    // A mount name that would lead out of volumes/ is refused when read.
    Value escaping = added.toValue();
    (*(*escaping.dictionary())["Partitions"].array()->at(1).dictionary())["Container"]
        .dictionary()
        ->find("Volumes")
        ->array()
        ->at(0)
        .dictionary()
        ->set("MountName", "../../etc");
    // Joined to volumes/, this name would climb past the world's root and end in an "etc" folder
    // beside it.
    EXPECT_FALSE(DiskRecord::fromValue(escaping, "disks/disk2.plist", &error));
}

TEST(WorldDisks, ADeviceNamedTwiceFailsTheWholeRead) {
    TestWorld world;
    const DiskRecord first = world.addDisk({.volumes = {{.name = "One", .personality = "ExFAT"}}});
    DiskRecord copy = first;
    // Only the disk's own name changes. The copied partitions keep their device names, so two disk
    // files now claim the same ones.
    copy.device = "disk9";
    ASSERT_TRUE(saveDisk(*world, copy)); // its partitions still say disk2s…
    Error error;
    // Saving did not object to the clash; it shows when the disks are read together. The call then
    // fails as a whole and does not just leave out one of the disks.
    EXPECT_FALSE(loadDisks(*world, &error));
    EXPECT_NE(error.localizedDescription().find("appears twice"), std::string::npos);
}

TEST(WorldNetwork, ServersKeepSharesAndHashedAccounts) {
    TestWorld world;
    Error error;
    ASSERT_TRUE(addServer(*world, {.host = "nas.local", .accounts = {{"alex", "tide table"}}}, &error));
    EXPECT_FALSE(addServer(*world, {.host = "nas.local"}, &error));
    EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::AlreadyExists));
    EXPECT_FALSE(addServer(*world, {.host = "../etc"}, &error));
    ShareRecord share;
    share.name = "Backups";
    share.access = {{"alex", AccessRight::ReadWrite}};
    ASSERT_TRUE(addShare(*world, "nas.local", share, &error));
    EXPECT_FALSE(addShare(*world, "nas.local", share, &error));
    EXPECT_FALSE(addShare(*world, "elsewhere.local", share, &error));
    EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::NotFound));

    const auto server = loadServer(*world, "nas.local");
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->account("alex")->password.matches("tide table"));
    EXPECT_EQ(server->share("Backups")->accessFor("alex"), AccessRight::ReadWrite);
    EXPECT_EQ(server->share("Backups")->accessFor("someone"), AccessRight::None);
    EXPECT_TRUE(fs::is_directory(shareStorePath(*world, "nas.local", "Backups")));
    EXPECT_EQ(contents(serverFilePath(*world, "nas.local")).find("tide"), std::string::npos);
    // The record holds password hashes: the owner's alone, and one an older program left open is closed
    // when the world is opened.
    struct stat info {};
    ASSERT_EQ(::stat(serverFilePath(*world, "nas.local").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::chmod(serverFilePath(*world, "nas.local").c_str(), 0644), 0);
    ASSERT_TRUE(World::open(world.root()));
    ASSERT_EQ(::stat(serverFilePath(*world, "nas.local").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// What the builder refuses, and that a refusal leaves the world as it was.
TEST(WorldBuilder, RefusesNamesAndValuesTheWorldCannotHoldAndLeavesNothingBehind) {
    TestWorld world;
    const std::string known = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    world.addDisk({.mediaName = "First",
                   .layout = NewDisk::Layout::Container,
                   .volumes = {{.name = "Kept", .uuid = known}}});
    struct Case {
        const char* name;
        NewDisk disk;
        const char* message;
    };
    const Case cases[] = {
        {"an empty disk name",
         {.mediaName = "", .volumes = {{.name = "V", .personality = "ExFAT"}}},
         "needs a name"},
        {"a disk name with a newline",
         {.mediaName = "Two\nlines", .volumes = {{.name = "V", .personality = "ExFAT"}}},
         "needs a name of one line"},
        {"a volume name with a newline",
         {.mediaName = "D", .volumes = {{.name = "V\nW", .personality = "ExFAT"}}},
         "not a usable volume name"},
        {"an unknown role",
         {.mediaName = "D", .volumes = {{.name = "V", .personality = "ExFAT", .roles = {"Spare"}}}},
         "“Spare” is not a volume role; the roles are System, Data and Backup."},
        {"a container volume on partitions",
         {.mediaName = "D", .volumes = {{.name = "V", .personality = "Bramble"}}},
         "Bramble volumes need --layout container"},
        {"a plain volume in a container",
         {.mediaName = "D",
          .layout = NewDisk::Layout::Container,
          .volumes = {{.name = "V", .personality = "FAT32"}}},
         "a container disk (--layout container) holds Bramble"},
        {"a malformed UUID",
         {.mediaName = "D", .volumes = {{.name = "V", .personality = "ExFAT", .uuid = "1234"}}},
         "is not a volume UUID"},
        {"a UUID the world has (any case)",
         {.mediaName = "D",
          .volumes = {{.name = "V", .personality = "ExFAT", .uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}}},
         "has a volume with the UUID"},
        {"a record that cannot be written",
         {.mediaName = "Bad\xff", .volumes = {{.name = "Unwritten", .personality = "ExFAT"}}},
         "cannot hold this value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(addDisk(*world, c.disk, &error));
        EXPECT_NE(error.localizedDescription().find(c.message), std::string::npos)
            << error.localizedDescription();
        EXPECT_EQ(loadDisks(*world)->disks.size(), 1u);
        std::vector<std::string> folders;
        for (const auto& entry : fs::directory_iterator(world->volumesDirectory()))
            folders.push_back(entry.path().filename().string());
        EXPECT_EQ(folders, std::vector<std::string>{"Kept"}) << "no folder of a disk that was not added";
        EXPECT_TRUE(fs::is_empty(world->volumeStoreDirectory()));
    }
    const auto added = world.addDisk(
        {.mediaName = "Known",
         .volumes = {
             {.name = "Known", .personality = "ExFAT", .uuid = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}}});
    EXPECT_EQ(added.partitions.back().volume->uuid, "1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")
        << "kept upper-case";

    Error error;
    ASSERT_TRUE(addServer(*world, {.host = "nas.local"}, &error));
    EXPECT_FALSE(addServer(*world, {.host = "other.local", .accounts = {{"", "pw"}}}, &error));
    EXPECT_FALSE(addServer(*world, {.host = "other.local", .accounts = {{"a\nb", "pw"}}}, &error));
    EXPECT_FALSE(addServer(*world, {.host = "other.local", .displayName = "Two\nlines"}, &error));
    ShareRecord share;
    share.name = "Backups";
    share.access = {{"", AccessRight::ReadWrite}};
    EXPECT_FALSE(addShare(*world, "nas.local", share, &error)) << "an empty user in the access list";
    share.access = {};
    share.name = "Line\nbreak";
    EXPECT_FALSE(addShare(*world, "nas.local", share, &error));
    EXPECT_FALSE(fs::exists(world->shareStoreDirectory() / "nas.local" / "Line\nbreak"));
    EXPECT_TRUE(loadServer(*world, "nas.local")->shares.empty());
}

// The program itself, end to end.
class WorldProgram : public ::testing::Test {
protected:
    // Gives an empty string when KL_BINARY_DIR is not set, and SetUp then skips the test.
    static std::string program() {
        const char* binary = std::getenv("KL_BINARY_DIR");
        return binary ? std::string(binary) + "/bin/keelson-world" : std::string();
    }
    // The command line goes through the shell, so callers must quote paths and words with spaces,
    // and can redirect input with "<". Standard error is merged into the output. The result is the
    // exit code, or -1 if the pipe could not be opened or the program did not exit normally.
    static int run(const std::string& arguments, std::string* output = nullptr) {
        const std::string command = program() + " " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return -1;
        std::string text;
        char buffer[4096];
        // Reads to the end before closing. Otherwise a program with much to print could block on a
        // full pipe or be stopped by its closing.
        while (size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, count);
        // pclose waits for the program and returns a wait status, not the exit code: on Linux exit
        // code 2 arrives as 512, hence the macros below.
        const int status = ::pclose(pipe);
        if (output)
            *output = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void SetUp() override {
        if (program().empty() || !fs::exists(program()))
            GTEST_SKIP() << "keelson-world is not built here";
        // The process ID keeps test processes that run at the same time apart. The folder is
        // removed but not created here, since create-demo does not accept one that already has
        // something in it.
        directory = fs::temp_directory_path() / ("kl-demo-" + std::to_string(::getpid()));
        fs::remove_all(directory);
    }
    void TearDown() override { fs::remove_all(directory); }
    fs::path directory;
};

TEST_F(WorldProgram, MakesAndShowsTheDemoWorldWithoutBuiltInPasswords) {
    std::string output;
    ASSERT_EQ(
        run("create-demo '" + directory.string() + "' --share-password-file - <<EOF\ngiven pw\nEOF", &output),
        0)
        << output;
    EXPECT_EQ(output.find("given pw"), std::string::npos) << "a given password is not printed";
    EXPECT_NE(output.find("base station disk: "), std::string::npos);
    EXPECT_NE(output.find("administrator: "), std::string::npos);

    // A second demo generates other passwords: none is built in.
    const fs::path other = directory.string() + "-2";
    std::string secondOutput;
    ASSERT_EQ(run("create-demo '" + other.string() + "'", &secondOutput), 0);
    auto passwordAfter = [](const std::string& text, const std::string& label) {
        const size_t at = text.find(label);
        return at == std::string::npos ? std::string() : text.substr(at + label.size(), 19);
    };
    EXPECT_NE(passwordAfter(output, "administrator: "), passwordAfter(secondOutput, "administrator: "));
    fs::remove_all(other);

    ASSERT_EQ(run("--world '" + directory.string() + "' show", &output), 0) << output;
    for (const char* expected : {"“Keelson HD”", "System, read-only", "“OLD DRIVE”  FAT32", "MBR", "“Media”",
                                 "(Backup)", "nas.local", "share “Backups”  smb", "share “Archive”  quoin",
                                 "base station", "(password only)", "administrator password: set"})
        EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
    EXPECT_TRUE(fs::exists(directory / "volumes" / "Data" / "Users" / "alex" / "Documents" / "Notes.txt"));

    // A demo is never made over an existing world.
    EXPECT_NE(run("create-demo '" + directory.string() + "'", &output), 0);
    EXPECT_NE(output.find("not empty"), std::string::npos);
}

TEST_F(WorldProgram, CommandsChangeWhatTheServicesRead) {
    ASSERT_EQ(run("create-demo '" + directory.string() + "'"), 0);
    const std::string world = "--world '" + directory.string() + "' ";
    // The fault is set to strike twice; the test takes it once further down.
    ASSERT_EQ(run(world + "set-fault DiskManagement erase -69730 2"), 0);
    ASSERT_EQ(run(world + "set-battery present on-battery"), 0);
    ASSERT_EQ(run(world + "restrict 0x14"), 0);
    const fs::path passwordFile = directory.string() + ".password";
    // The password reaches the program on standard input, not as an argument. The file ends in a
    // newline, yet the check below succeeds without one, so the line end is not part of the
    // password.
    TestWorld::writeFile(passwordFile, "harbour light\n");
    ASSERT_EQ(run(world + "set-admin-password < '" + passwordFile.string() + "'"), 0);
    fs::remove(passwordFile);
    ASSERT_EQ(run(world + "add-disk Spare --size 2T --layout container --volume Spare"), 0);

    // Opened in the test's own process, so these values have passed from the program through the
    // files.
    const auto opened = World::open(directory);
    ASSERT_TRUE(opened);
    // The words "present" and "on-battery" set one flag each.
    EXPECT_EQ(opened->description()->battery, (BatteryState{true, true}));
    EXPECT_EQ(opened->description()->restrictedSettings, 0x14);
    EXPECT_TRUE(opened->checkAdminPassword("harbour light"));
    EXPECT_EQ(opened->takeFault("DiskManagement", "erase"), -69730);
    const auto disks = loadDisks(*opened);
    ASSERT_TRUE(disks);
    // The new disk is the last in the list, after those of the demo.
    EXPECT_EQ(disks->disks.back().mediaName, "Spare");

    std::string output;
    // Being on battery without having one is a contradiction and counts as a wrong command line,
    // with exit code 2, like the restriction that is not a number.
    EXPECT_EQ(run(world + "set-battery absent on-battery", &output), 2);
    EXPECT_EQ(run(world + "restrict lots", &output), 2);
    // The command line is well formed here, but the volume name contains a slash, so the request
    // is refused with exit code 1 and a message.
    EXPECT_EQ(run(world + "add-disk Bad --volume 'a/b'", &output), 1);
    EXPECT_NE(output.find("not a usable volume name"), std::string::npos) << output;
}

// One rule for every command: 0 done (and said what changed), 1 the world is missing, damaged or refused,
// 2 the command line is wrong.
TEST_F(WorldProgram, EachCaseExitsByTheRuleAndSaysWhatHappened) {
    ASSERT_EQ(run("create-demo '" + directory.string() + "' --step-seconds 0"), 0);
    const fs::path file = directory.string() + ".file", plain = directory.string() + ".plain",
                   empty = directory.string() + ".empty";
    TestWorld::writeFile(file, "x");
    TestWorld::writeFile(plain / "notes.txt", "x");
    fs::create_directories(empty);
    const std::string w = "--world '" + directory.string() + "' ";
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"frob", 2, "“frob” is not a command of keelson-world; `keelson-world --help` lists them."},
        {"--world '" + directory.string() + ".missing' show", 1,
         "There is no world at “" + directory.string() +
             ".missing”. Make one with: keelson-world create-demo " + directory.string() + ".missing"},
        {"--world '" + file.string() + "' show", 1, "is a file, not a world directory"},
        {"--world '" + empty.string() + "' restrict 0", 1,
         "is an empty folder, not a Keelson world. Make one there with: keelson-world create-demo"},
        {"--world '" + plain.string() + "' show", 1, "is not a Keelson world (it has no world.plist)"},
        {"--world '' show", 2, "--world needs a directory; leave the option out to use the default world."},
        {w + "set-fault Nowhere erase 1", 2, "“Nowhere erase” is not a fault point of the services"},
        {w + "set-fault DiskManagement frob 1", 2, "is not a fault point"},
        {w + "set-fault DiskManagement erase lots", 2, "“lots” is not an error number."},
        {w + "set-fault Keelson firstSnapshot.hold 900000", 2, "held 0 to 600000 milliseconds"},
        {w + "set-fault DiskManagement erase -69730 2", 0,
         "DiskManagement erase: the next 2 calls fail with -69730"},
        {w + "set-fault Keelson viewModelStream 5", 0,
         "Keelson viewModelStream: the next 1 call fails with 5"},
        {w + "set-fault DiskManagement erase 0 0", 0, "Removed the fault DiskManagement erase"},
        {w + "clear-faults", 0, "Removed 1 injected fault\n"},
        {w + "restrict 0x2", 2, "has bits that lock nothing (0x2)"},
        {w + "restrict 0x14", 0, "Restricted settings: 0x14 (add destinations, backup frequency; was 0x0)"},
        {w + "set-battery machine on-battery", 2, "give no POWER with machine"},
        {w + "set-battery present on-battery", 0, "Battery: present, on battery (was: as the machine says)"},
        {w + "add-disk ''", 1, "A disk needs a name of one line"},
        {w + "add-disk Stick --volume S:Bramble", 1, "Bramble volumes need --layout container"},
        {w + "add-disk Stick --volume S:ExFAT:Spare", 1, "“Spare” is not a volume role"},
        {w + "add-disk Stick --volume S:ExFAT --uuid nope", 1, "“nope” is not a volume UUID"},
        {w + "add-disk Stick --uuid 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", 2,
         "Each --uuid belongs to a --volume"},
        {w + "add-disk Stick --size lots", 2, "“lots” is not a size."},
        {w + "add-share new.local S --access ':rw'", 2, "“:rw” is not USER:read-write|read-only|none."},
        {w + "add-share new.local \"$(printf 'Two\\nlines')\"", 1, "is not a usable share name"},
        {w + "add-share nas.local More --account sam --generate-password", 1,
         "add-share does not change its accounts"},
        {w + "set-status NO-SUCH-ID --code 5 --description Broken", 1,
         "No destination “NO-SUCH-ID” is configured"},
        {w + "add-destination --volume Nowhere", 1, "The world has no volume “Nowhere”"},
        {w + "add-destination --url 'smb://alex:secret@nas.local/Backups'", 1, "holds no password"},
        {w + "add-destination --volume Media --url smb://nas.local/Backups", 1, "either on a volume"},
        {"create-demo '" + directory.string() + ".x' --share-password secret", 2,
         "--share-password is not taken: every user of the machine can read a command line."},
        {w + "add-share new.local S --account sam --password secret", 2, "--password is not taken"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(run(c.arguments, &output), c.status) << c.arguments << "\n" << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.arguments << "\n" << output;
    }
    // The refused share made no server.
    EXPECT_FALSE(fs::exists(directory / "network" / "new.local.plist"));
    fs::remove_all(file);
    fs::remove_all(plain);
    fs::remove_all(empty);
}

// Every program that takes --world refuses the same things with the same words, and makes nothing.
TEST_F(WorldProgram, EveryProgramRefusesAPathThatIsNoWorldTheSameWay) {
    const fs::path file = directory.string() + ".file", plain = directory.string() + ".plain";
    TestWorld::writeFile(file, "x");
    TestWorld::writeFile(plain / "notes.txt", "x");
    const fs::path missing = directory.string() + ".missing";
    const std::string binaries = fs::path(program()).parent_path().string();
    struct Case {
        std::string world;
        std::string message;
    };
    const Case cases[] = {
        {"''", "--world needs a directory; leave the option out to use the default world."},
        {"'" + missing.string() + "'", "There is no world at “" + missing.string() +
                                           "”. Make one with: keelson-world create-demo " + missing.string()},
        {"'" + file.string() + "'", "“" + file.string() + "” is a file, not a world directory."},
        {"'" + plain.string() + "'",
         "“" + plain.string() + "” is not a Keelson world (it has no world.plist)."},
    };
    const std::pair<std::string, std::string> programs[] = {
        {"keelson-world", "show"},
        {"keelson-world", "add-disk Stick"},
        {"keelson-settings", "--headless"},
        {"keelsond", "--foreground"},
    };
    int ran = 0;
    for (const auto& [name, arguments] : programs) {
        const std::string binary = binaries + "/" + name;
        if (!fs::exists(binary))
            continue;
        ++ran;
        for (const Case& c : cases) {
            const std::string command = binary + " --world " + c.world + " " + arguments + " 2>&1 </dev/null";
            FILE* pipe = ::popen(command.c_str(), "r");
            ASSERT_TRUE(pipe);
            std::string output;
            char buffer[4096];
            while (size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
                output.append(buffer, count);
            const int status = ::pclose(pipe);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << command;
            const auto at = output.find(c.message);
            EXPECT_NE(at, std::string::npos) << command << "\n" << output;
            EXPECT_EQ(output.find(c.message, at + 1), std::string::npos) << "said twice: " << command << "\n"
                                                                         << output;
        }
        EXPECT_FALSE(fs::exists(missing)) << name << " made the missing world";
        EXPECT_FALSE(fs::exists(plain / "world.plist")) << name << " made a world in a folder of files";
    }
    EXPECT_GE(ran, 2);
    fs::remove_all(file);
    fs::remove_all(plain);
}

// Each hostile input is refused before anything is made: nothing outside the world, no half-made world, no
// building folder.
TEST_F(WorldProgram, HostileDemoOptionsLeaveNothingBehind) {
    const fs::path sandbox = directory;
    fs::create_directories(sandbox / "a" / "b");
    const std::string target = (sandbox / "a" / "b" / "w").string();
    const std::string longName(256, 'x');
    const std::string cases[] = {
        "--user ../../../../x",
        "--user ../../../../../../../../../tmp/kl-escaped",
        "--computer-name ../../x",
        "--computer-name ../../../../../../../../../tmp/kl-escaped",
        "--user " + longName,
        "--computer-name " + longName,
        "--computer-name \"$(printf 'Two\\nlines')\"",
        "--user ''",
        "--step-seconds nan",
        "--step-seconds -1",
        "--step-seconds 1e308",
        "--step-seconds inf",
    };
    auto listing = [&] {
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(sandbox))
            paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    const auto before = listing();
    for (const std::string& arguments : cases) {
        std::string output;
        EXPECT_EQ(run("create-demo '" + target + "' " + arguments, &output), 2) << arguments << "\n"
                                                                                << output;
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
        EXPECT_EQ(listing(), before) << arguments;
        EXPECT_FALSE(fs::exists("/tmp/kl-escaped")) << arguments;
    }
}

// Passwords come from standard input or a file descriptor, never the command line, which every user of the
// machine reads in /proc/PID/cmdline.
TEST_F(WorldProgram, PasswordsAreReadWhereNoOtherUserSeesThem) {
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    int secretFd[2];
    ASSERT_EQ(::pipe(secretFd), 0);
    const std::string target = directory.string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(secretFd[0], 3);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        const std::string binary = program();
        ::execl(binary.c_str(), binary.c_str(), "create-demo", target.c_str(), "--share-password-file", "-",
                "--admin-password-file", "/dev/fd/3", "--step-seconds", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(secretFd[0]);
    // While it waits for the passwords, its command line holds none (nor could it: it has not got them).
    std::string cmdline;
    for (int turn = 0; turn < 2000 && cmdline.find("create-demo") == std::string::npos; ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cmdline = contents("/proc/" + std::to_string(child) + "/cmdline");
    }
    EXPECT_NE(cmdline.find("create-demo"), std::string::npos) << "the program did not start";
    const std::string sharePassword = "tide table 7", adminPassword = "harbour light 9";
    ASSERT_EQ(::write(input[1], (sharePassword + "\n").data(), sharePassword.size() + 1),
              static_cast<ssize_t>(sharePassword.size() + 1));
    ASSERT_EQ(::write(secretFd[1], (adminPassword + "\n").data(), adminPassword.size() + 1),
              static_cast<ssize_t>(adminPassword.size() + 1));
    ::close(input[1]);
    ::close(secretFd[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(cmdline.find(sharePassword), std::string::npos);

    const auto world = World::open(directory);
    ASSERT_TRUE(world);
    EXPECT_TRUE(world->checkAdminPassword(adminPassword));
    EXPECT_TRUE(loadServer(*world, "nas.local")->account("alex")->password.matches(sharePassword));
    for (const auto& entry : fs::directory_iterator(world->networkDirectory())) {
        if (entry.path().extension() != ".plist")
            continue;
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path() << " holds password hashes";
    }
}

// A support engineer's reproduction, without editing files: a known volume, a configured destination and
// its last result; show lists them, and says so when a file is damaged.
TEST_F(WorldProgram, ReproducesAUsersDestinationAndItsLastResult) {
    ASSERT_EQ(run("create-demo '" + directory.string() + "' --step-seconds 0"), 0);
    const std::string w = "--world '" + directory.string() + "' ";
    const std::string uuid = "5D2C1B0A-9F8E-4D7C-8B6A-5F4E3D2C1B0A";
    std::string output;
    ASSERT_EQ(
        run(w + "add-disk 'Her Drive' --layout container --volume 'Her Backups:Bramble:Backup' --uuid " +
                uuid,
            &output),
        0)
        << output;
    ASSERT_EQ(
        run(w + "add-destination --volume 'Her Backups' --id LOCAL-1 --quota 500G --encryption 1", &output),
        0)
        << output;
    EXPECT_NE(output.find("Added the destination LOCAL-1"), std::string::npos) << output;
    ASSERT_EQ(run(w + "add-destination --url smb://alex@nas.local/Backups --id NET-1", &output), 0) << output;
    EXPECT_NE(run(w + "add-destination --volume-uuid " + uuid + " --id LOCAL-1", &output), 0)
        << "the ID is taken";

    const auto world = World::open(directory);
    ASSERT_TRUE(world);
    const auto prefs = world->readPropertyList(world->prefsDirectory() / "org.keelson.backup.plist");
    ASSERT_TRUE(prefs);
    const Array* destinations = (*prefs)["Destinations"].array();
    ASSERT_TRUE(destinations);
    ASSERT_EQ(destinations->size(), 2u);
    const Value& local = (*destinations)[0];
    EXPECT_EQ(local["Kind"].string() ? *local["Kind"].string() : "", "Local");
    EXPECT_EQ(local["VolumeUUID"].string() ? *local["VolumeUUID"].string() : "", uuid);
    EXPECT_EQ(local["VolumeName"].string() ? *local["VolumeName"].string() : "", "Her Backups");
    EXPECT_EQ(local["QuotaBytes"].int64(), 500'000'000'000);
    EXPECT_EQ(local["LastKnownEncryptionState"].int64(), 1);
    const Value& network = (*destinations)[1];
    EXPECT_EQ(network["NetworkURL"].string() ? *network["NetworkURL"].string() : "",
              "smb://alex@nas.local/Backups");
    EXPECT_EQ(network["VolumeName"].string() ? *network["VolumeName"].string() : "", "Backups");

    ASSERT_EQ(
        run(w + "set-status LOCAL-1 --code 1008 --description 'The backup disk is full.' "
                "--suggestion 'Free some space.' --recovery-option 'Back Up Now' --recovery-option Cancel",
            &output),
        0)
        << output;
    EXPECT_NE(output.find("The last backup to LOCAL-1 now failed with 1008"), std::string::npos) << output;
    const auto status = world->readPropertyList(world->root() / "daemon" / "status.plist");
    ASSERT_TRUE(status);
    const Value& entry = (*status)["Destinations"]["LOCAL-1"];
    EXPECT_EQ(entry["LastBackupResultCode"].int64(), 1008);
    EXPECT_EQ(entry["Error"]["Description"].string() ? *entry["Error"]["Description"].string() : "",
              "The backup disk is full.");
    ASSERT_TRUE(entry["Error"]["RecoveryOptions"].array());
    EXPECT_EQ(entry["Error"]["RecoveryOptions"].array()->size(), 2u);
    EXPECT_EQ(run(w + "set-status LOCAL-1 --code 5", &output), 1) << "a failure needs its text";
    ASSERT_EQ(run(w + "set-status LOCAL-1", &output), 0) << output;
    EXPECT_FALSE(
        (*world->readPropertyList(world->root() / "daemon" / "status.plist"))["Destinations"]["LOCAL-1"]
            .dictionary()
            ->find("Error"))
        << "a success clears the error";

    ASSERT_EQ(run(w + "show", &output), 0) << output;
    for (const char* expected : {"LOCAL-1  Local  “Her Backups”  volume 5D2C1B0A",
                                 "NET-1  Network  “Backups”", "UUID 5D2C1B0A-9F8E-4D7C-8B6A-5F4E3D2C1B0A"})
        EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;

    // Damage is reported, and show says so by its status.
    for (const char* damaged :
         {"prefs/org.keelson.backup.plist", "disks/disk2.plist", "network/nas.local.plist"}) {
        const fs::path path = directory / damaged;
        const std::string kept = contents(path);
        TestWorld::writeFile(path, "<plist><dict>");
        EXPECT_EQ(run(w + "show", &output), 1) << damaged << "\n" << output;
        EXPECT_NE(output.find(fs::path(damaged).filename().string()), std::string::npos) << output;
        TestWorld::writeFile(path, kept);
    }
    EXPECT_EQ(run(w + "show", &output), 0) << output;
}

} // namespace
