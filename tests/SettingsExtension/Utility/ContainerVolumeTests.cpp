/*
 * Tests the helpers that find, add and delete volumes in a container, against a simulated world of
 * disks. Lookups answer at once through their result and an optional error. Adding and deleting
 * report to the manager's delegate instead: the start comes during the call on the calling thread,
 * the rest when the test drains the manual main queue. Device names follow from the order in which
 * a test adds its disks, so moving an add call changes the names used after it. Failures come from
 * bad arguments or from faults set in the world before the call.
 */
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/World/DiskModel.h"
#include "SettingsExtension/Utility/DMBrambleAdditions.h"
#include "tests/Platform/Services/DiskManagement/DiskTesting.h"
#include "tests/Support/TestWorld.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kl;
using kl::test::TestWorld;

namespace {

using kl::test::RecordingDelegate;

// A world, a session on the manual main run loop (as the local preparation schedules it), a manager with
// a recording delegate, and a DMBramble for that manager.
class ContainerVolumeTest : public ::testing::Test {
protected:
    // The manual queue comes first, because the session is then scheduled on the main actor and
    // its work must land in the queue the tests drain. The manager gets its session and delegate
    // before the DMBramble is built on it.
    void SetUp() override {
        mainQueue = MainActor::installManualQueue();
        session = DSSessionCreate(world.shared());
        ASSERT_TRUE(session);
        DSSessionScheduleWithRunLoop(session, MainActor::shared(), kDSDefaultRunLoopMode);
        manager = DMManager::create();
        ASSERT_TRUE(manager);
        manager->setDefaultDSSession(session);
        manager->setDelegate(delegate);
        bramble = std::make_unique<DMBramble>(manager);
    }
    // Drains leftover jobs while the world, session and delegate still exist, then closes the
    // manager. One test has already called done() itself, so a second call has to be harmless.
    void TearDown() override {
        MainActor::runUntilQuiescent();
        manager->done();
    }

    // A 500 GB external disk: disk2, its EFI partition disk2s1, the store disk2s2, the container disk3 with
    // volumes disk3s1, disk3s2, … in the order given, each holding a file.
    void addContainerDisk(std::vector<std::string> names = {"Media"}) {
        // Takes two disk numbers per call, one for the drive and one for its container. The first
        // call gives disk2 and disk3, a second one disk4 and disk5.
        world::NewDisk disk{.mediaName = "Media Drive", .layout = world::NewDisk::Layout::Container};
        for (const std::string& name : names)
            disk.volumes.push_back({.name = name});
        world.addDisk(disk);
        // Written only after the disk is added, since the volume's directory belongs to the
        // mounted volume. The file lets later checks see that a volume's contents are untouched.
        for (const std::string& name : names)
            TestWorld::writeFile(mountPoint(name) / "photo.jpg", "jpeg bytes");
    }
    // The next disk holds one plain volume on its own partition.
    void addPlankDisk(const std::string& name = "Old Drive") {
        // Takes a single disk number, and its volume is partition 1: added after one container
        // disk it is disk4s1.
        world.addDisk({.mediaName = name,
                       .scheme = world::PartitionScheme::MBR,
                       .volumes = {{.name = name, .personality = "Plank Journaled"}}});
    }

    // Looks the name up in the session on each call, so two calls give separate references. Tests
    // that compare references keep the first one.
    DSDiskRef disk(const std::string& device) const { return DSDiskCreateFromDeviceName(session, device); }
    fs::path mountPoint(std::string_view name) const { return world->volumesDirectory() / name; }
    // Looks at disk3 only, so the container under test must come from the first disk added. Names
    // come back in the service's order, which the tests expect to be the order of creation. Each
    // volume needs a description with a name, as both are dereferenced.
    std::vector<std::string> containerVolumeNames() const {
        std::vector<std::string> names;
        std::vector<DSDiskRef> volumes;
        EXPECT_EQ(bramble->volumesForContainer(disk("disk3"), &volumes), 0);
        for (const DSDiskRef& volume : volumes)
            names.push_back(*DSDiskCopyDescription(volume)->value(kDSDescriptionVolumeNameKey).string());
        return names;
    }
    // Asserts that only the started callback came so far, on the calling (test) thread outside any job,
    // then runs everything and checks that one finished callback came last, on the main run loop.
    RecordingDelegate::Event finishAndCheckOrder(const std::string& device) {
        // Must be called straight after the operation and with a freshly cleared delegate, because
        // exactly one event is expected here.
        const auto early = delegate->events();
        EXPECT_EQ(early.size(), 1u) << "nothing but the start before the main queue runs";
        // The size check does not stop the function, which returns a value, so front() needs its
        // own guard against an empty list.
        if (!early.empty()) {
            EXPECT_EQ(early.front().kind, "started");
            EXPECT_EQ(early.front().device, device);
            EXPECT_EQ(early.front().thread, std::this_thread::get_id());
            // The test thread also drains the main queue, so the thread ID alone would not tell a
            // direct call from a queued job. This flag does.
            EXPECT_FALSE(early.front().onMainActor);
        }
        MainActor::runUntilQuiescent();
        const auto events = delegate->events();
        EXPECT_EQ(delegate->eventsOfKind("started").size(), 1u);
        // Progress events may lie between the start and the finish, so only the last place is
        // checked.
        EXPECT_TRUE(!events.empty() && events.back().kind == "finished") << "the finish comes last";
        const auto finished = delegate->finished();
        EXPECT_EQ(finished.device, device);
        EXPECT_TRUE(finished.onMainActor);
        return finished;
    }

    // Members are destroyed in reverse order: the DMBramble goes before the manager it works on,
    // and the world goes last.
    TestWorld world;
    std::shared_ptr<ManualMainQueue> mainQueue;
    DSSessionRef session;
    std::shared_ptr<DMManager> manager;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<DMBramble> bramble;
};

// --- Finding containers and volumes ---

TEST_F(ContainerVolumeTest, ContainerOfAVolume) {
    addContainerDisk({"Media", "Archive"});
    addPlankDisk(); // disk4, volume disk4s1

    Error error;
    const DSDiskRef container = kl_containerForVolume(*bramble, disk("disk3s2"), &error);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->device(), "disk3");

    struct Case {
        const char* name;
        const char* device; // nullptr: no disk at all
        int32_t expected;
    };
    // A container is not inside a container, so it fails just like a plain volume. A missing disk
    // has its own code.
    const Case cases[] = {
        {"plain volume", "disk4s1", kDMErrorNotInContainer},
        {"the container itself", "disk3", kDMErrorNotInContainer},
        {"no disk", nullptr, kDMErrorDiskNotFound},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Error failure;
        EXPECT_FALSE(kl_containerForVolume(*bramble, row.device ? disk(row.device) : nullptr, &failure));
        EXPECT_EQ(failure.domain(), kDiskManagementErrorDomain);
        EXPECT_EQ(failure.code(), row.expected);
        // The message must be the standard one for the code, with nothing added by the helper.
        EXPECT_EQ(failure.localizedDescription(),
                  kl_errorWithDMDiskErrorType(row.expected).localizedDescription());
        // Without an out-parameter the failure is only the absent result.
        EXPECT_FALSE(kl_containerForVolume(*bramble, row.device ? disk(row.device) : nullptr));
    }

    // disk3s1 does have a container, so the failure can only come from the fault. It shows that
    // the service's own code reaches the caller unchanged.
    ASSERT_TRUE(world->setFault({"DiskManagement", "containerForVolume", kDMErrorWorldUnreadable, 1}));
    Error failure;
    EXPECT_FALSE(kl_containerForVolume(*bramble, disk("disk3s1"), &failure));
    EXPECT_EQ(failure.code(), kDMErrorWorldUnreadable);
    EXPECT_TRUE(delegate->events().empty()) << "lookups tell the delegate nothing";
}

// A partition that stores a container stands for a volume only when that container has exactly
// one. With none or two there is no clear choice and the result is empty. A disk that is already a
// volume comes back as it is.
TEST_F(ContainerVolumeTest, VolumeOfAFreshPartition) {
    addContainerDisk({"Media"});          // disk2: store disk2s2, container disk3 with disk3s1
    addContainerDisk({"Two", "Volumes"}); // disk4: store disk4s2, container disk5 with two volumes
    world.addDisk(
        {.mediaName = "Empty Container", .layout = world::NewDisk::Layout::Container}); // disk6, disk7
    // Added after three container disks, which took the numbers 2 to 7.
    addPlankDisk(); // disk8, volume disk8s1

    struct Case {
        const char* name;
        const char* device;   // nullptr: no disk
        const char* expected; // nullptr: none
    };
    const Case cases[] = {
        {"store of a one-volume container", "disk2s2", "disk3s1"},
        {"store of a two-volume container", "disk4s2", nullptr},
        {"store of an empty container", "disk6s2", nullptr},
        {"plain volume is kept", "disk8s1", "disk8s1"},
        {"container volume is kept", "disk3s1", "disk3s1"},
        {"no disk", nullptr, nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Kept in a variable so that the result can be compared with this very reference and not
        // just by device name.
        const DSDiskRef given = row.device ? disk(row.device) : nullptr;
        const DSDiskRef found = kl_brambleVolumeRefFromDiskRef(*bramble, given);
        if (!row.expected) {
            EXPECT_FALSE(found);
            // Leaves before row.device is read below, which matters for the row where it is null.
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->device(), row.expected);
        if (std::string_view(row.device) == row.expected) {
            EXPECT_EQ(found, given) << "the very reference given comes back";
        }
    }

    // The same partition gave disk3s1 in the table above. With the volume list unreadable the
    // helper returns nothing, and it has no error parameter to say why.
    ASSERT_TRUE(world->setFault({"DiskManagement", "volumesForContainer", kDMErrorWorldUnreadable, 1}));
    EXPECT_FALSE(kl_brambleVolumeRefFromDiskRef(*bramble, disk("disk2s2")));
}

// --- The options of a new backup volume ---

TEST(ContainerVolumeOptionsTest, OnlyWhatWasChosen) {
    // The bytes of "horse" without a terminating zero, which is the form the options must carry.
    const Data passdata{'h', 'o', 'r', 's', 'e'};
    // Six characters in ten bytes: the umlaut takes two and the symbol four. The options must hold
    // exactly these bytes.
    const std::string unicode = "p\xC3\xA4ss \xF0\x9F\x94\x91"; // "päss 🔑"
    struct Case {
        const char* name;
        // Absent and empty are different inputs. An empty password counts as none and takes the
        // hint with it, and an empty hint is left out, yet a quota of zero is kept.
        std::optional<std::string> password, hint;
        std::optional<int64_t> quota;
        Dictionary expected;
    };
    // The backup role is in each expected dictionary, even when nothing was chosen.
    const Case cases[] = {
        {"nothing chosen", std::nullopt, std::nullopt, std::nullopt, {{"VolumeRoleBackup", true}}},
        {"password and hint",
         "horse",
         "stable",
         std::nullopt,
         {{"VolumeRoleBackup", true},
          {"VolumeCryptoPassdata", passdata},
          {"VolumeCryptoPassphraseHint", "stable"}}},
        {"password, empty hint",
         "horse",
         "",
         std::nullopt,
         {{"VolumeRoleBackup", true}, {"VolumeCryptoPassdata", passdata}}},
        {"empty password with a hint", "", "stable", std::nullopt, {{"VolumeRoleBackup", true}}},
        {"hint without a password", std::nullopt, "stable", std::nullopt, {{"VolumeRoleBackup", true}}},
        {"quota only",
         std::nullopt,
         std::nullopt,
         2'500'000'000,
         {{"VolumeRoleBackup", true}, {"VolumeQuota", int64_t{2'500'000'000}}}},
        {"zero quota is a quota",
         std::nullopt,
         std::nullopt,
         0,
         {{"VolumeRoleBackup", true}, {"VolumeQuota", 0}}},
        {"everything",
         "horse",
         "stable",
         1'000'000'000,
         {{"VolumeRoleBackup", true},
          {"VolumeCryptoPassdata", passdata},
          {"VolumeCryptoPassphraseHint", "stable"},
          {"VolumeQuota", int64_t{1'000'000'000}}}},
        {"non-ASCII password",
         unicode,
         std::nullopt,
         std::nullopt,
         {{"VolumeRoleBackup", true}, {"VolumeCryptoPassdata", Data(unicode.begin(), unicode.end())}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const auto options = kl_brambleBackupVolumeOptions(row.password, row.hint, row.quota);
        // Stops here when there are no options, because the next line dereferences them.
        ASSERT_TRUE(options);
        EXPECT_EQ(*options, row.expected) << options->description();
    }
}

// A password that cannot be read as UTF-8 gives no options at all, even with a usable hint and
// quota. Dropping just the password would create an unencrypted volume that the user believes to
// be protected.
TEST(ContainerVolumeOptionsTest, PasswordsThatAreNoUTF8) {
    const char* passwords[] = {
        "caf\xE9",          // Latin-1
        "\xC3",             // cut short
        "\xC0\xAF",         // overlong "/"
        "\xED\xA0\x80",     // a surrogate
        "\xF4\x90\x80\x80", // beyond U+10FFFF
        "ok\x80",           // a stray continuation byte
    };
    for (const char* password : passwords) {
        // Prints the broken bytes as escapes, so the trace of a failing row stays readable.
        SCOPED_TRACE(::testing::PrintToString(std::string(password)));
        EXPECT_FALSE(kl_brambleBackupVolumeOptions(std::string(password), "hint", 5));
    }
}

// --- Adding a backup volume ---

// Each choice must end up in the world's description of the new volume, beside the old one.
TEST_F(ContainerVolumeTest, AddsABackupVolumeAsChosen) {
    addContainerDisk({"Media"});
    struct Case {
        const char* name;
        const char* personality;
        std::optional<std::string> password, hint;
        std::optional<int64_t> quota;
        // True just for the rows with a non-empty password. storedHint likewise differs from hint
        // when there is no password to go with it.
        bool encrypted;
        std::optional<std::string> storedHint;
    };
    const Case cases[] = {
        {"plain", "Bramble", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
        {"encrypted with hint", "Bramble", "horse battery", "stable", std::nullopt, true, "stable"},
        {"encrypted, no hint", "Bramble", "horse battery", std::nullopt, std::nullopt, true, std::nullopt},
        {"empty password and a hint", "Bramble", "", "stable", std::nullopt, false, std::nullopt},
        {"quota, no password", "Bramble", std::nullopt, std::nullopt, 250'000'000'000, false, std::nullopt},
        {"case-sensitive, everything", "Case-sensitive Bramble", "horse battery", "stable", 5'000'000'000,
         true, "stable"},
    };
    // Opened before the first row and kept to the end, so the search for the password covers the
    // log lines of the whole loop.
    log::ScopedCapture logs;
    // The volumes pile up in one container, so this list grows with each row and is compared once
    // at the end.
    std::vector<std::string> expectedVolumes{"Media"};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Drops the events of the previous row, since the order check counts starts and finishes.
        delegate->clear();
        // The row's name makes the volume name unique and gives each volume its own mount
        // directory.
        const std::string name = std::string("Backups ") + row.name;

        kl_addBrambleVolumeToContainer(*bramble, disk("disk3"), name, row.personality, row.password, row.hint,
                                       row.quota, *manager);
        const auto finished = finishAndCheckOrder("disk3");
        // Fatal, because the steps below need the dictionary that comes only with a successful
        // finish.
        ASSERT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
        ASSERT_TRUE(finished.dictionary);
        // The new volume is taken from the finish event and not from a guessed device name, which
        // tests the reference that callers get.
        const DSDiskRef added = DSDiskFromValue(session, finished.dictionary->value(kDMNewDiskDSDiskRefKey));
        ASSERT_TRUE(added);
        expectedVolumes.push_back(name);

        const auto description = DSDiskCopyDescription(added);
        ASSERT_TRUE(description);
        EXPECT_EQ(description->value(kDSDescriptionContainerKey), Value("disk3"));
        EXPECT_EQ(description->value(kDSDescriptionVolumeNameKey), Value(name));
        EXPECT_EQ(description->value(kDSDescriptionVolumePersonalityKey), Value(row.personality));
        EXPECT_EQ(description->value(kDSDescriptionVolumeRolesKey), Value(Array{"Backup"}));
        EXPECT_EQ(description->value(kDSDescriptionVolumeEncryptedKey), Value(row.encrypted));
        // An empty Value means that the key is missing. For the row with an empty password and a
        // hint, this shows that the hint was not stored.
        EXPECT_EQ(description->value(kDSDescriptionVolumePassphraseHintKey),
                  row.storedHint ? Value(*row.storedHint) : Value());
        // The quota is compared in bytes as passed in; without one the key must be missing.
        EXPECT_EQ(description->value(kDSDescriptionVolumeQuotaKey), row.quota ? Value(*row.quota) : Value());
        EXPECT_TRUE(fs::is_directory(mountPoint(name)));
    }
    // The old volume first, then one per row in the order they were added, so nothing was replaced
    // or reordered.
    EXPECT_EQ(containerVolumeNames(), expectedVolumes);
    EXPECT_TRUE(fs::exists(mountPoint("Media") / "photo.jpg")) << "the old volume stays";

    // The password went to the service as bytes and nowhere else: no log line, no world file.
    EXPECT_FALSE(logs->anyLineContains("horse battery"));
    // Reads each regular file under the world's root as raw bytes, so the password would be found
    // in a text file and in a binary one alike.
    for (const auto& entry : fs::recursive_directory_iterator(world.root()))
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            // The empty braces stand for the end-of-stream iterator, so the whole file is read.
            const std::string contents((std::istreambuf_iterator<char>(file)), {});
            EXPECT_EQ(contents.find("horse battery"), std::string::npos) << entry.path();
        }
}

// Whatever keeps the service from starting is told like a failure of a running operation: the start at
// once, then one finished callback later on the main queue, and nothing changes on the disk.
TEST_F(ContainerVolumeTest, AddingThatCannotStart) {
    addContainerDisk({"Media"});
    addPlankDisk(); // disk4s1
    struct Case {
        const char* name;
        const char* container; // nullptr: no disk
        const char* personality;
        const char* volumeName;
        std::optional<std::string> password;
        std::optional<int64_t> quota;
        std::optional<world::Fault> fault;
        int32_t expected;
        // The device named in both callbacks. Without a container there is none to name and the
        // recorder shows "(none)".
        const char* startedDevice;
    };
    // The rows cover three sources of refusal: the helper's own password encoding, arguments the
    // service rejects (600 GB do not fit a 500 GB disk), and a fault at the start. The caller must
    // not be able to tell them apart by the order of callbacks.
    const Case cases[] = {
        {"password not UTF-8", "disk3", "Bramble", "Backups", std::string("caf\xE9 au lait"), std::nullopt,
         std::nullopt, kDMErrorPasswordEncodingFailed, "disk3"},
        {"unknown personality", "disk3", "Ramble", "Backups", std::nullopt, std::nullopt, std::nullopt,
         kDMErrorUnknownPersonality, "disk3"},
        {"no container file system", "disk3", "Plank Journaled", "Backups", std::nullopt, std::nullopt,
         std::nullopt, kDMErrorPersonalityNotAllowed, "disk3"},
        {"bad name", "disk3", "Bramble", "a/b", std::nullopt, std::nullopt, std::nullopt, kDMErrorInvalidName,
         "disk3"},
        {"quota beyond the container", "disk3", "Bramble", "Backups", std::nullopt, 600'000'000'000,
         std::nullopt, kDMErrorInvalidOptions, "disk3"},
        {"negative quota", "disk3", "Bramble", "Backups", std::nullopt, -1, std::nullopt,
         kDMErrorInvalidOptions, "disk3"},
        {"a volume, not a container", "disk4s1", "Bramble", "Backups", std::nullopt, std::nullopt,
         std::nullopt, kDMErrorNotAContainer, "disk4s1"},
        {"no container", nullptr, "Bramble", "Backups", std::nullopt, std::nullopt, std::nullopt,
         kDMErrorDiskNotFound, "(none)"},
        {"disk busy", "disk3", "Bramble", "Backups", std::nullopt, std::nullopt,
         world::Fault{"DiskManagement", "addVolume.start", kDMErrorDiskBusy, 1}, kDMErrorDiskBusy, "disk3"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        delegate->clear();
        // Set just before the call, so it cannot hit the setup or an earlier row.
        if (row.fault) {
            ASSERT_TRUE(world->setFault(*row.fault));
        }
        // A new capture per row, so the count below covers this row's lines only.
        log::ScopedCapture logs;

        // The hint is passed in each row, also where there is no password. Those rows still fail
        // with their own code, so a lone hint is not an error.
        kl_addBrambleVolumeToContainer(*bramble, row.container ? disk(row.container) : nullptr,
                                       row.volumeName, row.personality, row.password, "hint", row.quota,
                                       *manager);
        // Passes only if the failure was held back until the queue ran, even though it was known
        // during the call.
        const auto finished = finishAndCheckOrder(row.startedDevice);
        EXPECT_EQ(finished.mainError, row.expected) << DMUnlocalizedTechnicalErrorString(finished.mainError);
        EXPECT_EQ(finished.detailError, 0);
        EXPECT_FALSE(finished.dictionary);
        // Asks the service again after the failure, which also shows that the container can still
        // be read.
        EXPECT_EQ(containerVolumeNames(), std::vector<std::string>{"Media"});

        const bool encodingFailed = row.expected == kDMErrorPasswordEncodingFailed;
        // Rows that fail for another reason must not log this line, so the count is checked both
        // ways.
        EXPECT_EQ(logs->count("Failed to UTF8 encode password!"), encodingFailed ? 1u : 0u);
        if (encodingFailed) {
            const auto records = logs->records();
            const auto line = std::find_if(records.begin(), records.end(), [](const log::Record& record) {
                return record.message == "Failed to UTF8 encode password!";
            });
            // Fatal, since the iterator is dereferenced next.
            ASSERT_NE(line, records.end());
            EXPECT_EQ(line->loggingLevel, 1);
            EXPECT_EQ(line->tag, "") << "the container helpers log without a key";
            // The readable tail of the rejected password. Finding it would mean that the password
            // had been logged, even if its broken byte was printed differently.
            EXPECT_FALSE(logs->anyLineContains("au lait"));
        }
    }
}

// A failure once the service has started reaches the caller through the service's own finish.
TEST_F(ContainerVolumeTest, AddingThatFailsOnTheWay) {
    addContainerDisk({"Media"});
    // The fault name without ".start" lets the operation begin and breaks it while it runs, unlike
    // the busy disk in the table above.
    ASSERT_TRUE(world->setFault({"DiskManagement", "addVolume", kDMErrorWriteFailed, 1}));

    kl_addBrambleVolumeToContainer(*bramble, disk("disk3"), "Backups", "Bramble", "horse", "stable",
                                   std::nullopt, *manager);
    const auto finished = finishAndCheckOrder("disk3");
    EXPECT_EQ(finished.mainError, kDMErrorWriteFailed);
    EXPECT_FALSE(finished.dictionary);
    // Progress was reported, so the service really had started and this is not an early refusal.
    EXPECT_FALSE(delegate->eventsOfKind("progress").empty());
    // The unfinished volume must not stay behind in the container.
    EXPECT_EQ(containerVolumeNames(), std::vector<std::string>{"Media"});
}

// Called off the main queue, the start is told on that thread and an immediate failure still on the main
// queue; a manager that is done by then tells nobody.
TEST_F(ContainerVolumeTest, CallbacksAndTheirThreads) {
    addContainerDisk({"Media"});
    std::thread::id worker;
    // The join makes it safe to read worker afterwards and guarantees that the helper has
    // returned, so its start callback must be there already.
    std::thread([&] {
        worker = std::this_thread::get_id();
        // An unknown personality is refused straight away, which leaves a finish waiting in the
        // main queue after the worker has ended.
        kl_addBrambleVolumeToContainer(*bramble, disk("disk3"), "Backups", "Ramble", std::nullopt,
                                       std::nullopt, std::nullopt, *manager);
    }).join();
    auto events = delegate->events();
    // Fatal, as the events are read by index. The finish is still missing, since nobody has
    // drained the queue yet.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "started");
    EXPECT_EQ(events[0].thread, worker);
    MainActor::runUntilQuiescent();
    events = delegate->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, "finished");
    EXPECT_EQ(events[1].mainError, kDMErrorUnknownPersonality);
    // The call came from a worker thread, yet the finish arrives in a main actor job.
    EXPECT_TRUE(events[1].onMainActor);

    // The manager's callbacks go wherever its delegate is at the time they run.
    delegate->clear();
    // disk3s9 was never added, so the deletion fails and its finish is still queued when the
    // manager is closed. The reference is built directly, not through disk().
    kl_deleteBrambleVolume(*bramble, std::make_shared<DSDisk>(session, "disk3s9"), *manager);
    ASSERT_EQ(delegate->events().size(), 1u);
    // Closed between the start and the drain. The one event left is the start; the queued finish
    // must find no delegate to tell.
    manager->done();
    MainActor::runUntilQuiescent();
    EXPECT_EQ(delegate->events().size(), 1u) << "no callback after done";
}

// --- Deleting a volume ---

TEST_F(ContainerVolumeTest, DeletesAVolumeAndItsContents) {
    // The names become disk3s1 and disk3s2 in this order, so the deletion below is aimed at "Old
    // Backups".
    addContainerDisk({"Media", "Old Backups"});

    kl_deleteBrambleVolume(*bramble, disk("disk3s2"), *manager);
    const auto finished = finishAndCheckOrder("disk3s2");
    EXPECT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
    EXPECT_EQ(containerVolumeNames(), std::vector<std::string>{"Media"});
    // The mount directory goes with the volume, not just the file in it.
    EXPECT_FALSE(fs::exists(mountPoint("Old Backups")));
    EXPECT_TRUE(fs::exists(mountPoint("Media") / "photo.jpg"));
    // A volume that is gone has no description, which is how code holding an old device name can
    // notice.
    EXPECT_FALSE(DSDiskCopyDescription(disk("disk3s2")));
}

TEST_F(ContainerVolumeTest, DeletingThatFails) {
    addContainerDisk({"Media"});
    addPlankDisk(); // disk4s1
    // The drive is disk5 and its container disk6, so the read-only system volume is disk6s1.
    world.addDisk({.mediaName = "Internal",
                   .internal = true,
                   .layout = world::NewDisk::Layout::Container,
                   .volumes = {{.name = "Keelson HD", .roles = {"System"}, .readOnly = true}}}); // disk6s1
    struct Case {
        const char* name;
        const char* volume; // nullptr: no disk
        std::optional<world::Fault> fault;
        int32_t expected;
        const char* startedDevice;
    };
    // The last two rows aim at the same volume with different faults: one stops the deletion from
    // starting, the other breaks it while it runs. disk3s1 must therefore come through the first
    // of them intact.
    const Case cases[] = {
        {"plain volume", "disk4s1", std::nullopt, kDMErrorNotInContainer, "disk4s1"},
        {"system volume", "disk6s1", std::nullopt, kDMErrorVolumeInUse, "disk6s1"},
        {"gone", "disk3s7", std::nullopt, kDMErrorDiskNotFound, "disk3s7"},
        {"no volume", nullptr, std::nullopt, kDMErrorDiskNotFound, "(none)"},
        {"cannot start", "disk3s1", world::Fault{"DiskManagement", "deleteVolume.start", kDMErrorDiskBusy, 1},
         kDMErrorDiskBusy, "disk3s1"},
        {"fails on the way", "disk3s1",
         world::Fault{"DiskManagement", "deleteVolume", kDMErrorWriteFailed, 1}, kDMErrorWriteFailed,
         "disk3s1"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        delegate->clear();
        if (row.fault) {
            ASSERT_TRUE(world->setFault(*row.fault));
        }

        // Built directly so that a row can name a device the world does not have, such as disk3s7.
        // A null reference stands for no volume.
        kl_deleteBrambleVolume(*bramble, row.volume ? std::make_shared<DSDisk>(session, row.volume) : nullptr,
                               *manager);
        const auto finished = finishAndCheckOrder(row.startedDevice);
        EXPECT_EQ(finished.mainError, row.expected) << DMUnlocalizedTechnicalErrorString(finished.mainError);
        EXPECT_FALSE(finished.dictionary);
        // Checked after each row, so a deletion that fails halfway must leave the volume's file in
        // place too.
        EXPECT_TRUE(fs::exists(mountPoint("Media") / "photo.jpg"));
        // The mount directory of the plain volume, which the first row tried to delete through the
        // container helper.
        EXPECT_TRUE(fs::exists(mountPoint("Old Drive")));
    }
}

} // namespace
