/*
 * Tests the folder that holds a simulated world: how it is chosen, what is stored in it, and how
 * damaged or newer files are refused. The tests often write a file behind the library's back, or
 * open the folder a second time, to show that answers come from disk. Failures are a false or
 * empty result with an Error beside it, and many checks look at both. The last fixture runs the
 * built keelson-world program and then reads its effects through the same library calls.
 */
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/WorldError.h"
#include "tests/Support/TestWorld.h"

#include <map>
#include <sys/stat.h>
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
        // No value means that no folder can be chosen and the call must report NoWorld.
        std::optional<std::string> expected;
    };
    // Several rows also set a source of lower rank, so the order itself is tested: KEELSON_WORLD
    // wins over XDG_STATE_HOME, and for root the system folder wins over HOME. An option or
    // KEELSON_WORLD is used as it stands, while a state home gets "keelson" appended: /s becomes
    // /s/keelson.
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
        {"root uses the system folder", std::nullopt, {{"HOME", "/root"}}, true, "/var/lib/keelson"},
        {"nothing to go on", std::nullopt, {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A variable that is set but empty comes back as an empty string and not as null; the row
        // about the empty variable depends on that difference.
        const auto lookup = [&](const char* name) -> const char* {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? nullptr : it->second.c_str();
        };
        Error error;
        const auto choice = chooseWorldDirectory(c.option, lookup, c.root, &error);
        // Stops the test on a mismatch, so `expected` is known to hold a value when it is read
        // below.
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
    // The host goes into the path of the server's file, so a name that would lead to another
    // folder is refused.
    EXPECT_FALSE(addServer(*world, {.host = "../etc"}, &error));
    ShareRecord share;
    share.name = "Backups";
    share.access = {{"alex", AccessRight::ReadWrite}};
    ASSERT_TRUE(addShare(*world, "nas.local", share, &error));
    // A share name can be used once on a server; adding the same share again fails.
    EXPECT_FALSE(addShare(*world, "nas.local", share, &error));
    EXPECT_FALSE(addShare(*world, "elsewhere.local", share, &error));
    EXPECT_TRUE(error.is(kWorldErrorDomain, WorldErrorCode::NotFound));

    const auto server = loadServer(*world, "nas.local");
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->account("alex")->password.matches("tide table"));
    EXPECT_EQ(server->share("Backups")->accessFor("alex"), AccessRight::ReadWrite);
    // A user who is not on the share's access list gets None as an ordinary answer, not an error.
    EXPECT_EQ(server->share("Backups")->accessFor("someone"), AccessRight::None);
    // Adding the share also creates the folder that holds its files.
    EXPECT_TRUE(fs::is_directory(shareStorePath(*world, "nas.local", "Backups")));
    // The account's password can be checked through its hash, but its text is not in the file.
    EXPECT_EQ(contents(serverFilePath(*world, "nas.local")).find("tide"), std::string::npos);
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
    ASSERT_EQ(run("create-demo '" + directory.string() + "' --share-password 'given pw'", &output), 0)
        << output;
    EXPECT_EQ(output.find("given pw"), std::string::npos) << "a given password is not printed";
    EXPECT_NE(output.find("base station disk: "), std::string::npos);
    EXPECT_NE(output.find("administrator: "), std::string::npos);

    // A second demo generates other passwords: none is built in.
    const fs::path other = directory.string() + "-2";
    std::string secondOutput;
    ASSERT_EQ(run("create-demo '" + other.string() + "'", &secondOutput), 0);
    // Returns up to 19 characters after the label, or an empty string when the label is missing.
    auto passwordAfter = [](const std::string& text, const std::string& label) {
        const size_t at = text.find(label);
        return at == std::string::npos ? std::string() : text.substr(at + label.size(), 19);
    };
    // If the label were missing from both outputs, two empty strings would be compared as equal
    // and the check would fail too.
    EXPECT_NE(passwordAfter(output, "administrator: "), passwordAfter(secondOutput, "administrator: "));
    // TearDown removes only `directory`, so the second world has to be removed here.
    fs::remove_all(other);

    // run replaces the text in `output`, so the checks below see only what `show` printed.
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

} // namespace
