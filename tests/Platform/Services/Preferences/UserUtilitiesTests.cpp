#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Preferences/PreferencesError.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace kl {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of Value.
// Failed comparisons then print the description instead of raw bytes.
inline void PrintTo(const Value& value, std::ostream* out) {
    *out << value.description();
}
} // namespace kl

namespace {

namespace fs = std::filesystem;
using kl::Dictionary;
using kl::PreferencesErrorCode;
using kl::Value;

constexpr char kDomain[] = "org.keelson.backup";

class UserUtilitiesTest : public testing::Test {
protected:
    fs::path file(std::string_view domain = kDomain) const {
        return world->prefsDirectory() / (std::string(domain) + ".plist");
    }
    // The file as another reader sees it.
    Value onDisk(std::string_view domain = kDomain) const {
        const auto bytes = kl::readWholeFile(file(domain));
        if (!bytes)
            return Value();
        return kl::PropertyList::read(std::span<const uint8_t>(*bytes)).value_or(Value());
    }
    static ino_t inodeOf(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    kl::test::TestWorld world;
    // Built from the world above, so it must stay declared after it.
    kl::WorldUserUtilities preferences{world.shared()};
};

TEST_F(UserUtilitiesTest, EachSetterWritesItsKindOfValueAtOnce) {
    const kl::Date date = kl::Date::fromTimeIntervalSince1970(1'800'000'000);
    // One row per kind of value. The kind is checked apart from the value, so that a true stored
    // as the number 1, or the reverse, is caught even if the two were to compare equal.
    struct Case {
        const char* key;
        std::function<bool(kl::UserUtilities&)> set;
        Value expected;
        Value::Kind kind;
    };
    const Case cases[] = {
        {"Name", [](auto& p) { return p.setMachineString("Studio", "Name", kDomain); }, "Studio",
         Value::Kind::String},
        {"Dict",
         [](auto& p) {
             return p.setMachineDictionary(Dictionary{{"a", 1}}, "Dict", kDomain);
         },
         Dictionary{{"a", 1}}, Value::Kind::Dictionary},
        {"List",
         [](auto& p) {
             return p.setMachineArray(kl::Array{"x", 2}, "List", kDomain);
         },
         kl::Array{"x", 2}, Value::Kind::Array},
        {"Flag", [](auto& p) { return p.setMachineBOOLValue(true, "Flag", kDomain); }, true,
         Value::Kind::Boolean},
        {"One", [](auto& p) { return p.setMachineIntValue(1, "One", kDomain); }, 1, Value::Kind::Signed},
        {"Negative", [](auto& p) { return p.setMachineIntValue(-3600, "Negative", kDomain); }, -3600,
         Value::Kind::Signed},
        {"When", [date](auto& p) { return p.setMachineData(Value(date), "When", kDomain); }, Value(date),
         Value::Kind::Date},
        {"Blob",
         [](auto& p) {
             return p.setMachineData(kl::Data{1, 2, 3}, "Blob", kDomain);
         },
         kl::Data{1, 2, 3}, Value::Kind::Data},
    };
    for (const Case& c : cases) {
        kl::Error error;
        // Stops at the first failed write, because the count after the loop relies on every row
        // having been stored.
        ASSERT_TRUE(c.set(preferences)) << c.key;
        // Written through: the file holds it before anything is saved.
        const Value disk = onDisk();
        const Value& written = disk[c.key];
        EXPECT_EQ(written, c.expected) << c.key;
        EXPECT_EQ(written.kind(), c.kind) << c.key;
    }
    const auto all = preferences.machinePreferencesForDomain(kDomain);
    ASSERT_TRUE(all);
    // The keys are all different, so eight rows must leave eight entries; fewer would mean that a
    // later write dropped an earlier key.
    EXPECT_EQ(all->size(), std::size(cases));
    EXPECT_EQ(preferences.machineValue("Flag", kDomain), Value(true));
    // A missing key reads as a null Value.
    EXPECT_EQ(preferences.machineValue("Absent", kDomain), Value());
}

TEST_F(UserUtilitiesTest, ANullValueRemovesTheKeyAndKeepsTheRest) {
    ASSERT_TRUE(preferences.setMachineString("a", "A", kDomain));
    ASSERT_TRUE(preferences.setMachineString("b", "B", kDomain));
    // Null at the top level means removal, so the file keeps only B. Removing a key that was never
    // set, as below, also counts as success.
    ASSERT_TRUE(preferences.setMachineData(Value(), "A", kDomain));
    EXPECT_EQ(onDisk(), Value(Dictionary{{"B", "b"}}));
    EXPECT_TRUE(preferences.setMachineData(Value(), "Never set", kDomain));
}

TEST_F(UserUtilitiesTest, SavingADomainWritesItsFileAsItStands) {
    // Saving a domain that has no file yet creates one holding an empty dictionary. Saving one
    // that has values, as further down, keeps them.
    ASSERT_TRUE(preferences.setMachinePreferencesForDomain("org.keelson.fresh"));
    EXPECT_EQ(onDisk("org.keelson.fresh"), Value(Dictionary{}));
    ASSERT_TRUE(preferences.setMachineIntValue(3600, "Interval", kDomain));
    ASSERT_TRUE(preferences.setMachinePreferencesForDomain(kDomain));
    EXPECT_EQ(onDisk(), Value(Dictionary{{"Interval", 3600}}));
    // Only whole files, no temporaries, are left in the folder.
    for (const auto& entry : fs::directory_iterator(world->prefsDirectory()))
        EXPECT_TRUE(entry.path().extension() == ".plist" || entry.path().filename() == ".lock")
            << entry.path();
}

// A save after this process's own write finds the file already written and flushed, and leaves it alone;
// a file another process replaced since is written again as this process reads it.
TEST_F(UserUtilitiesTest, SavingWritesAgainOnlyWhatAnotherProcessReplaced) {
    ASSERT_TRUE(preferences.setMachineIntValue(3600, "Interval", kDomain));
    const ino_t inode = inodeOf(file());
    ASSERT_TRUE(preferences.setMachinePreferencesForDomain(kDomain));
    EXPECT_EQ(inodeOf(file()), inode) << "the same file, not written again";

    const std::string theirs =
        "<plist version=\"1.0\"><dict><key>Interval</key><integer>60</integer></dict></plist>";
    ASSERT_TRUE(kl::writeFileAtomically(file(), std::string_view(theirs)));
    ASSERT_TRUE(preferences.setMachinePreferencesForDomain(kDomain));
    EXPECT_NE(contents(file()), theirs) << "written again in this process's own form";
    EXPECT_EQ(onDisk(), Value(Dictionary{{"Interval", 60}}));
}

TEST_F(UserUtilitiesTest, DomainsThatAreNoPlainFileNameAreRefused) {
    // The names cover an empty string, path separators, a leading dot, white space and letters
    // outside ASCII. Reading refuses them just as writing does.
    for (const char* domain : {"", "../escape", "a/b", ".hidden", "with space", "tab\tname", "ünï"}) {
        kl::Error error;
        EXPECT_FALSE(preferences.setMachineString("x", "Key", domain, &error)) << domain;
        EXPECT_TRUE(error.is(kl::kPreferencesErrorDomain, PreferencesErrorCode::InvalidDomain)) << domain;
        EXPECT_FALSE(preferences.machinePreferencesForDomain(domain)) << domain;
    }
    // Had "../escape" been joined to the folder as it stands, the file could have landed outside
    // it.
    EXPECT_FALSE(fs::exists(world->root() / "escape.plist"));
}

TEST_F(UserUtilitiesTest, BadKeysAndValuesChangeNothing) {
    ASSERT_TRUE(preferences.setMachineString("kept", "A", kDomain));
    // Taken after one good write, so the comparison at the end covers all three refusals together.
    const std::string before = contents(file());
    kl::Error error;
    EXPECT_FALSE(preferences.setMachineString("x", "", kDomain, &error));
    EXPECT_TRUE(error.is(kl::kPreferencesErrorDomain, PreferencesErrorCode::InvalidKey));
    // An error object fits in a Value but has no form in a property list.
    EXPECT_FALSE(preferences.setMachineData(Value(kl_posixErrorWithCode(5)), "E", kDomain, &error));
    EXPECT_TRUE(error.is(kl::kPreferencesErrorDomain, PreferencesErrorCode::UnwritableValue));
    // A null inside an array is refused, unlike a null passed as the value itself, which removes
    // the key.
    EXPECT_FALSE(preferences.setMachineArray(kl::Array{Value()}, "Nulls", kDomain, &error));
    EXPECT_TRUE(error.is(kl::kPreferencesErrorDomain, PreferencesErrorCode::UnwritableValue));
    EXPECT_EQ(contents(file()), before);
}

TEST_F(UserUtilitiesTest, ADamagedFileIsReportedAndLeftAsItIs) {
    // The first text doesn't parse at all; the second is a well-formed property list whose top
    // level is an array where a dictionary is needed.
    for (const std::string& damaged :
         {std::string("not a property list"), std::string("<plist version=\"1.0\"><array/></plist>")}) {
        ASSERT_TRUE(kl::writeFileAtomically(file(), std::string_view(damaged)));
        kl::Error error;
        EXPECT_FALSE(preferences.setMachineBOOLValue(true, "Flag", kDomain, &error)) << damaged;
        EXPECT_TRUE(error.is(kl::kPreferencesErrorDomain, PreferencesErrorCode::Corrupt)) << damaged;
        EXPECT_NE(error.localizedDescription().find(kDomain), std::string::npos);
        // Saving must fail as well, or it would replace the damaged file with an empty dictionary
        // and lose what could still be recovered by hand.
        EXPECT_FALSE(preferences.setMachinePreferencesForDomain(kDomain));
        EXPECT_FALSE(preferences.machinePreferencesForDomain(kDomain));
        EXPECT_EQ(contents(file()), damaged);
    }
}

TEST_F(UserUtilitiesTest, ADamagedFileIsLoggedOnceUntilItIsReadableAgain) {
    // Must exist before the first read, since it counts the records made while it is alive.
    kl::log::ScopedCapture log;
    ASSERT_TRUE(kl::writeFileAtomically(file(), std::string_view("not a property list")));
    for (int read = 0; read < 3; ++read)
        EXPECT_FALSE(preferences.machinePreferencesForDomain(kDomain));
    EXPECT_EQ(log->count("is damaged"), 1u);
    ASSERT_TRUE(kl::writeFileAtomically(file(), std::string_view("<plist version=\"1.0\"><dict/></plist>")));
    // The successful read ends the silence, so the next damage is logged again. The count runs
    // over the whole capture and goes from 1 to 2.
    EXPECT_TRUE(preferences.machinePreferencesForDomain(kDomain));
    ASSERT_TRUE(kl::writeFileAtomically(file(), std::string_view("damaged again")));
    EXPECT_FALSE(preferences.machinePreferencesForDomain(kDomain));
    EXPECT_EQ(log->count("is damaged"), 2u);
}

// What is read is kept, so it must never hide another writer's file: each way the file can be changed
// outside this service is seen by the next read and by the next setter, which keeps the other's values.
TEST_F(UserUtilitiesTest, AFileChangedOutsideTheServiceIsReadAgain) {
    const auto plist = [](const char* value) {
        return std::string("<plist version=\"1.0\"><dict><key>Other</key><string>") + value +
               "</string></dict></plist>";
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const std::string&)> change;
    };
    const Case cases[] = {
        {"replaced by a rename",
         [](const fs::path& path, const std::string& text) {
             ASSERT_TRUE(kl::writeFileAtomically(path, std::string_view(text)));
         }},
        {"rewritten in place",
         [](const fs::path& path, const std::string& text) {
             std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
         }},
        {"removed", [](const fs::path& path, const std::string&) { fs::remove(path); }},
    };
    const char* values[] = {"AAAA", "BBBB", "CCCC"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(preferences.setMachineString("mine", "Mine", kDomain));
        ASSERT_TRUE(preferences.machinePreferencesForDomain(kDomain)); // kept now
        cases[i].change(file(), plist(values[i]));

        const auto read = preferences.machinePreferencesForDomain(kDomain);
        ASSERT_TRUE(read);
        const bool removed = !fs::exists(file());
        EXPECT_EQ(read->value("Other"), removed ? Value() : Value(values[i]));
        EXPECT_EQ(read->value("Mine"), Value()) << "the other writer's file has no Mine";
        ASSERT_TRUE(preferences.setMachineBOOLValue(true, "Flag", kDomain));
        EXPECT_EQ(onDisk()["Other"], removed ? Value() : Value(values[i]));
        EXPECT_EQ(onDisk()["Flag"], Value(true));
    }
}

// What a watcher of the folder is told: each write's file in place, and its return, failed or not.
TEST_F(UserUtilitiesTest, WritesOfThisProcessSignalWhenTheirFileIsInPlace) {
    const int waker = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(waker, 0);
    kl::PreferenceWrites::addWaker(waker);
    const auto signals = [&] {
        uint64_t count = 0;
        return ::read(waker, &count, sizeof count) == sizeof count ? count : 0;
    };
    const uint64_t before = kl::PreferenceWrites::settled();
    ASSERT_TRUE(preferences.setMachineString("value", "Key", kDomain));
    EXPECT_EQ(kl::PreferenceWrites::settled() - before, 2u);
    EXPECT_EQ(signals(), 2u);
    // Read back from what the write kept: the same contents every time, no second parse.
    const auto kept = preferences.sharedMachinePreferencesForDomain(kDomain);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value("Key"), Value("value"));
    EXPECT_EQ(preferences.sharedMachinePreferencesForDomain(kDomain), kept);

    EXPECT_FALSE(preferences.setMachineString("value", "", kDomain)); // refused: no file, one return
    EXPECT_EQ(signals(), 1u);
    kl::PreferenceWrites::removeWaker(waker);
    ASSERT_TRUE(preferences.setMachineString("other", "Key", kDomain));
    EXPECT_EQ(signals(), 0u) << "a removed waker is not signalled";
    ::close(waker);
}

TEST_F(UserUtilitiesTest, InjectedFaultsFailWithTheirErrorAndWriteNothing) {
    ASSERT_TRUE(preferences.setMachineString("kept", "A", kDomain));
    // Set and save get different error codes, so each failure below can be traced to its own
    // fault.
    world->setFault({"Preferences", "set", ENOSPC, 1});
    world->setFault({"Preferences", "save", EACCES, 1});
    kl::Error error;
    EXPECT_FALSE(preferences.setMachineString("lost", "A", kDomain, &error));
    EXPECT_TRUE(error.is(kl::kPreferencesErrorDomain, PreferencesErrorCode::WriteFailed));
    // Asserted, since the next line dereferences the pointer.
    ASSERT_NE(error.underlyingError(), nullptr);
    EXPECT_TRUE(error.underlyingError()->is(kl::kPOSIXErrorDomain, ENOSPC));
    // The same error object is reused, so finding EACCES in it shows that the earlier ENOSPC was
    // replaced.
    EXPECT_FALSE(preferences.setMachinePreferencesForDomain(kDomain, &error));
    EXPECT_TRUE(error.underlyingError()->is(kl::kPOSIXErrorDomain, EACCES));
    EXPECT_EQ(onDisk()["A"], Value("kept"));
    // The fault on set is used up by the one failure above, so this write goes through.
    EXPECT_TRUE(preferences.setMachineString("now", "A", kDomain));
}

TEST_F(UserUtilitiesTest, ConcurrentWritersLoseNoChange) {
    // Each write reads, changes and renames the whole file; without the lock writers drop each other's keys.
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 8; ++writer) {
        writers.emplace_back([this, writer] {
            // Each thread has a service object of its own, so the locking has to work between
            // objects and not just within one.
            kl::WorldUserUtilities own(world.shared());
            for (int key = 0; key < 15; ++key)
                own.setMachineIntValue(key, "k" + std::to_string(writer) + "-" + std::to_string(key),
                                       kDomain);
        });
    }
    for (auto& writer : writers)
        writer.join();
    const Value disk = onDisk();
    // Keys such as "k3-14" are unique to a thread and a round, so 8 times 15 gives 120 entries if
    // none is lost. A missing or unreadable file counts as 0 and fails the comparison without
    // dereferencing null.
    EXPECT_EQ(disk.dictionary() ? disk.dictionary()->size() : 0u, 8u * 15u);
}

TEST_F(UserUtilitiesTest, TheSharedServiceWritesIntoTheCurrentWorld) {
    // Goes through the shared instance instead of the fixture's own, yet the value must turn up in
    // the same folder.
    ASSERT_TRUE(kl::UserUtilities::shared()->setMachineBOOLValue(false, "Flag", kDomain));
    EXPECT_EQ(onDisk()["Flag"], Value(false));
}

} // namespace

namespace {

// Root (the daemon) in a world that belongs to `nobody`, who has put links in the places of the world's
// lock and its preferences folder, pointing into a folder of root's.
TEST(UserUtilitiesAsRoot, WritesAsTheWorldsOwnerSoNoPlantedLinkLeadsOutOfTheWorld) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the attack is on root's writes in another user's world";
    constexpr uid_t kNobody = 65534;
    kl::test::TestWorld made;
    const fs::path outside = fs::temp_directory_path() / ("kl-root-folder-" + std::to_string(::getpid()));
    fs::remove_all(outside);
    fs::create_directories(outside);
    ASSERT_TRUE(made->setFault(kl::world::Fault{"keelsond", "backup", 5, 3}));
    for (const auto& entry : fs::recursive_directory_iterator(made.root()))
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(made.root().c_str(), kNobody, kNobody), 0);

    kl::Error error;
    const auto world = kl::world::World::open(made.root(), &error);
    ASSERT_TRUE(world) << error.localizedDescription();
    ASSERT_TRUE(world->owner());
    EXPECT_EQ(world->owner()->uid, kNobody);

    // What root makes in the world is the owner's.
    kl::WorldUserUtilities preferences(world);
    ASSERT_TRUE(preferences.setMachineString("yes", "Key", kDomain, &error)) << error.localizedDescription();
    struct stat info {};
    ASSERT_EQ(::stat((world->prefsDirectory() / "org.keelson.backup.plist").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);

    fs::remove(world->lockPath());
    fs::create_symlink(outside / "nologin", world->lockPath());
    fs::remove_all(world->prefsDirectory());
    fs::create_symlink(outside, world->prefsDirectory());

    EXPECT_FALSE(world->takeFault("keelsond", "backup"));
    EXPECT_FALSE(preferences.setMachineString("no", "Key", kDomain, &error));
    EXPECT_TRUE(fs::is_empty(outside)) << "root made a file through the owner's link";
    // Root's own identity is back afterwards.
    std::ofstream(outside / "root-still") << "x";
    EXPECT_TRUE(fs::exists(outside / "root-still"));
    fs::remove_all(outside);
}

} // namespace
