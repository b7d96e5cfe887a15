/*
 * Checks the calls a settings host makes on the pane's controller, together with the event
 * descriptors and change notifications they rest on. Reveal, open and unselect calls queue their
 * work on the main actor, so the tests make the call, run the actor and then look at the result.
 * An event travels as a property list inside a CEDescCodable and is decoded on the actor; a
 * failure is logged and leaves the pending event alone. Both controller fixtures are aliases of
 * ControllerTest, which supplies the controller, the queue and the log sink.
 */
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Runtime/TaskHandle.h"
#include "SettingsExtension/Extension/KLCorvelEventCEDesc.h"
#include "tests/SettingsExtension/Extension/ExtensionTesting.h"

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kl::test {
namespace {

using Anchor = SettingsPaneController::DeepLinkAnchorKey;

// Wraps any property list value, including ones that are no valid event, so the decoder can be
// given well-formed bytes with the wrong content. A failed write marks the test as failed and
// yields an empty descriptor.
CEDescCodable descriptorOf(const Value& value) {
    const auto bytes = PropertyList::write(value, PropertyListFormat::Binary);
    EXPECT_TRUE(bytes);
    return CEDescCodable(bytes ? *bytes : Data{});
}

// Goes through the event's own dictionary form, so the decoder must accept what the event type
// writes.
CEDescCodable setUpEvent(const std::string& volumeID) {
    return descriptorOf(KLCorvelEvent::setUp(volumeID).dictionary());
}

using ControllerHostCalls = ControllerTest;

TEST_F(ControllerHostCalls, WillSelectCallsItsCompletionOnceBeforeReturningAndChangesNothing) {
    int calls = 0;
    controller->willSelect([&calls] { ++calls; });
    EXPECT_EQ(calls, 1);
    // An empty queue and a run that executes nothing show that no work was put off. The second
    // look at the counter would catch a completion called again later.
    EXPECT_EQ(queue->pendingCount(), 0u);
    EXPECT_EQ(MainActor::runUntilIdle(), 0u);
    EXPECT_EQ(calls, 1);
    const auto records = logs->recordsWithTag("KLSettingsExtensionMain");
    // Exactly one record, so the call logs its name and no error beside it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "willSelect");
    EXPECT_EQ(records[0].level, log::Level::Debug);
}

TEST_F(ControllerHostCalls, SettingsHostIsKeptAndReplacedButNeverCalled) {
    EXPECT_EQ(controller->settingsHost(), nullptr);
    auto host = std::make_shared<SettingsHostProtocol>();
    controller->setSettingsHost(host);
    EXPECT_EQ(controller->settingsHost(), host);
    // Null is accepted and clears the host that was kept.
    controller->setSettingsHost(nullptr);
    EXPECT_EQ(controller->settingsHost(), nullptr);
}

TEST_F(ControllerHostCalls, DidUnselectCancelsEveryCountdownOnceTheMainActorRuns) {
    // Harmless with no countdown running.
    controller->didUnselect();
    MainActor::runUntilIdle();

    // An hour and a minute are far longer than the test runs, so a countdown that finishes here
    // can only have been cancelled.
    auto first = spawn(MainActor::shared(), [] { return Countdown::wait(3600); });
    auto second = spawn(MainActor::shared(), [] { return Countdown::wait(60); });
    // Spawning only queues the tasks. Both must have started waiting before the unselect, or there
    // would be no countdown to cancel.
    MainActor::runUntilQuiescent();
    ASSERT_EQ(Countdown::pendingCount(), 2);

    controller->didUnselect();
    queue->runNext(); // neither countdown has looked since; what matters is that they end as cancelled
    MainActor::runUntilQuiescent();
    // Countdowns notice the cancellation at their next look, a moment later.
    for (int wait = 0; wait < 400 && !(first.isFinished() && second.isFinished()); ++wait) {
        // Real time has to pass before a countdown looks again. The loop gives up after 400 rounds
        // of 5 ms, about two seconds, and the assertions below then report what is unfinished.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        MainActor::runUntilQuiescent();
    }
    ASSERT_TRUE(first.isFinished());
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(Countdown::pendingCount(), 0);
    // Reads a countdown's result, which is true if it ran its full time. A handle can only be
    // awaited from a coroutine, hence the small task, and running the actor until quiescent
    // completes it before the locals it refers to go away. The result starts as true, so a task
    // that never ran would fail the test too.
    const auto ranOut = [](TaskHandle<bool>& handle) {
        bool result = true;
        spawn(MainActor::shared(), [&handle, &result]() -> Task<void> { result = co_await handle.value(); });
        MainActor::runUntilQuiescent();
        return result;
    };
    EXPECT_FALSE(ranOut(first));
    EXPECT_FALSE(ranOut(second));
    // One record from the call with nothing running and one from the call that cancelled.
    EXPECT_EQ(logs->count("didUnselect"), 2u);
    EXPECT_EQ(controller->integratedViewModel(), std::nullopt);
}

TEST_F(ControllerHostCalls, RevealSetsTheAnchorOfAnExactRawValueOnTheMainActor) {
    struct Case {
        std::string key;
        std::optional<Anchor> anchor;
    };
    // The refused keys are near misses: different case, nothing at all, a trailing space and a
    // longer name that begins with a valid one. Only the exact text matches.
    const std::vector<Case> cases{
        {"options", Anchor::options},   {"chooseDestination", Anchor::chooseDestination},
        {"Options", std::nullopt},      {"", std::nullopt},
        {"options ", std::nullopt},     {"choosedestination", std::nullopt},
        {"optionsSheet", std::nullopt},
    };
    for (const auto& [key, anchor] : cases) {
        SCOPED_TRACE("key '" + key + "'");
        // Each case starts without an anchor and with an empty log, so nothing left by an earlier
        // key can pass for this one's result.
        controller->setDeepLinkAnchorKey(std::nullopt);
        logs->clear();
        controller->revealElementForKey(key);
        EXPECT_EQ(controller->deepLinkAnchorKey(), std::nullopt) << "assigned only once the main actor runs";
        MainActor::runUntilIdle();
        EXPECT_EQ(controller->deepLinkAnchorKey(), anchor);
        // Unknown anchors are logged under a tag of their own, apart from the one used for the
        // host's other calls.
        const auto errors = logs->recordsWithTag("revealElement");
        if (anchor) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].level, log::Level::Error);
            EXPECT_EQ(errors[0].message, "Received request for unknown anchor '" + key + "'");
        }
    }
}

TEST_F(ControllerHostCalls, ALaterRevealReplacesAPendingOneAndAnUnknownOneLeavesItAlone) {
    controller->revealElementForKey("options");
    controller->revealElementForKey("chooseDestination");
    // Both reveals are waiting by now and run in the order they were made, so the second
    // assignment is the one that remains.
    MainActor::runUntilIdle();
    EXPECT_EQ(controller->deepLinkAnchorKey(), Anchor::chooseDestination);

    // An unknown key is logged but does not clear the anchor set before it.
    controller->revealElementForKey("Options");
    MainActor::runUntilIdle();
    EXPECT_EQ(controller->deepLinkAnchorKey(), Anchor::chooseDestination);
}

TEST_F(ControllerHostCalls, AnOpenParameterPublishesItsEventReplacingAPendingOne) {
    controller->handleOpenParameterWithCeDesc(setUpEvent("volume-1"));
    EXPECT_EQ(controller->pendingCorvelEvent(), std::nullopt) << "decoded once the main actor runs";
    MainActor::runUntilIdle();
    EXPECT_EQ(controller->pendingCorvelEvent(), KLCorvelEvent::setUp("volume-1"));

    // The first event was never consumed. The newer one takes its place, as there is a single
    // pending event and no list of them.
    controller->handleOpenParameterWithCeDesc(setUpEvent("volume-2"));
    MainActor::runUntilIdle();
    EXPECT_EQ(controller->pendingCorvelEvent(), KLCorvelEvent::setUp("volume-2"));
    EXPECT_FALSE(logs->contains("Failed to handle CorvelEvent"));
}

TEST_F(ControllerHostCalls, AnUndecodableDescriptorIsLoggedAndLeavesThePendingEventAsItWas) {
    // The domain is looked for in the log text; the code is compared on the exception, thrown by
    // calling the decoder directly.
    struct Case {
        std::string name;
        CEDescCodable descriptor;
        std::string domain;
        int64_t code;
    };
    // The cases fail at successive stages. Empty data is refused for its size before any parsing,
    // four stray bytes fail in the property list reader and keep its error domain, and the last
    // two parse well but are not a known event's dictionary.
    const std::vector<Case> cases{
        {"no data", CEDescCodable(), kCorvelEventErrorDomain,
         static_cast<int64_t>(KLCorvelEvent::Error::invalidSize)},
        {"no property list", CEDescCodable(Data{'n', 'o', 'p', 'e'}), kFoundationErrorDomain,
         static_cast<int64_t>(FoundationErrorCode::PropertyListCorrupt)},
        {"an array", descriptorOf(Array{Value("SetUp")}), kCorvelEventErrorDomain,
         static_cast<int64_t>(KLCorvelEvent::Error::invalidDictionary)},
        {"an unknown event", descriptorOf(Dictionary{{"Event", "Explode"}}), kCorvelEventErrorDomain,
         static_cast<int64_t>(KLCorvelEvent::Error::invalidDictionary)},
    };
    // Starts from a known event, so that clearing it by mistake would be noticed as well as
    // replacing it.
    controller->setPendingCorvelEvent(KLCorvelEvent::showSettings());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        logs->clear();
        controller->handleOpenParameterWithCeDesc(testCase.descriptor);
        MainActor::runUntilIdle();
        EXPECT_EQ(controller->pendingCorvelEvent(), KLCorvelEvent::showSettings());
        const auto records = logs->recordsWithTag("KLSettingsExtensionMain");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Error);
        const std::string prefix = "Failed to handle CorvelEvent openParameter, error: ";
        EXPECT_EQ(records[0].message.substr(0, prefix.size()), prefix);
        EXPECT_NE(records[0].message.find(testCase.domain), std::string::npos) << records[0].message;

        // Decodes once more without the controller, which catches the exception and leaves only a
        // log line, to see the error itself.
        try {
            (void)KLCorvelEventWithCeDesc(testCase.descriptor);
            ADD_FAILURE() << "decoded";
        } catch (const ErrorException& exception) {
            EXPECT_EQ(exception.error().domain(), testCase.domain);
            EXPECT_EQ(exception.error().code(), testCase.code);
        }
    }
}

TEST_F(ControllerHostCalls, EventsDecodeFromEitherPropertyListForm) {
    // The time is a whole number of seconds, so the comparison does not hang on how finely each
    // form stores a date.
    const auto event =
        KLCorvelEvent::showErrorForDestinationID("destination-7", Date::fromTimeIntervalSince1970(1.8e9));
    for (const auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
        const auto bytes = PropertyList::write(event.dictionary(), format);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(KLCorvelEventWithCeDesc(CEDescCodable(*bytes)), event);
    }
}

// The host's descriptor calls: a partial copy would decode as some other event.
TEST(CEDescCalls, DataIsCopiedWholeOrNotAtAll) {
    const CEDescCodable descriptor(Data{1, 2, 3});
    // Filled with nines so that a write shows: after the refused copy the first byte must still be
    // 9 and not 1.
    uint8_t buffer[3] = {9, 9, 9};
    EXPECT_EQ(CEGetDescDataSize(descriptor.asDescPtr()), 3u);
    EXPECT_EQ(CEGetDescDataSize(nullptr), 0u);
    // Three bytes do not fit in two, so the call reports that and copies none of them.
    EXPECT_EQ(CEGetDescData(descriptor.asDescPtr(), buffer, 2), kCEBufferTooSmallErr);
    EXPECT_EQ(buffer[0], 9);
    // A null descriptor or a null buffer is a parameter error, even though the stated size would
    // be enough.
    EXPECT_EQ(CEGetDescData(nullptr, buffer, 3), kCEParamErr);
    EXPECT_EQ(CEGetDescData(descriptor.asDescPtr(), nullptr, 3), kCEParamErr);
    EXPECT_EQ(CEGetDescData(descriptor.asDescPtr(), buffer, 3), kCENoErr);
    EXPECT_EQ(buffer[2], 3);
}

TEST(CEDescCalls, AFileGivesItsBytesAndAnEmptyFileADescriptorOfSizeZero) {
    TestWorld world;
    const auto empty = world.root() / "empty.event";
    const auto small = world.root() / "small.event";
    const auto large = world.root() / "large.event";
    TestWorld::writeFile(empty, "");
    TestWorld::writeFile(small, "abc");
    TestWorld::writeFile(large, std::string(100, 'x'));

    Error error;
    // Reading an empty file succeeds. It is the event decoder that later refuses a descriptor
    // without data, with invalidSize.
    const auto fromEmpty = CEDescCodable::fromFile(empty, &error);
    ASSERT_TRUE(fromEmpty);
    EXPECT_EQ(CEGetDescDataSize(fromEmpty->asDescPtr()), 0u);
    const auto fromSmall = CEDescCodable::fromFile(small, &error);
    ASSERT_TRUE(fromSmall);
    EXPECT_EQ(fromSmall->bytes(), (Data{'a', 'b', 'c'}));

    // The last argument is the largest size accepted: 100 bytes against a limit of 99 is one too
    // many, and the file is refused, not cut short.
    EXPECT_FALSE(CEDescCodable::fromFile(large, &error, 99));
    EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), EFBIG);
    // The same Error object is used again, so the failure must overwrite the EFBIG left by the
    // call before.
    EXPECT_FALSE(CEDescCodable::fromFile(world.root() / "missing.event", &error));
    EXPECT_EQ(error.code(), ENOENT);
    EXPECT_NE(error.localizedDescription().find("missing.event"), std::string::npos);
}

// A FIFO would block the reader until some writer came; a device never ends.
TEST(CEDescCalls, OnlyARegularFileIsRead) {
    TestWorld world;
    const auto fifo = world.root() / "event.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO and the device are refused for their type with EINVAL, while a directory gives
    // EISDIR. In each case the message must name the path.
    const struct {
        std::filesystem::path path;
        int code;
        const char* words;
    } refused[] = {
        {fifo, EINVAL, "it is not a regular file"},
        {"/dev/zero", EINVAL, "it is not a regular file"},
        {world.root(), EISDIR, "Cannot read the event file"},
    };
    for (const auto& file : refused) {
        Error error;
        EXPECT_FALSE(CEDescCodable::fromFile(file.path, &error)) << file.path;
        EXPECT_EQ(error.code(), file.code) << file.path;
        EXPECT_NE(error.localizedDescription().find(file.words), std::string::npos)
            << error.localizedDescription();
        EXPECT_NE(error.localizedDescription().find(file.path.string()), std::string::npos);
    }
    const auto link = world.root() / "link.event";
    TestWorld::writeFile(world.root() / "small.event", "abc");
    // The relative target is resolved from the link's own directory, which is the world's root,
    // where small.event was just written.
    std::filesystem::create_symlink("small.event", link);
    // Called without an error pointer, which is optional.
    const auto followed = CEDescCodable::fromFile(link);
    ASSERT_TRUE(followed) << "the user's own link to an event file is fine";
    EXPECT_EQ(followed->bytes(), (Data{'a', 'b', 'c'}));
}

using PublishedProperties = ControllerTest;

// Observers are told before the value changes, as the toolkit expects of an observable object: they render
// later and then read the new value.
TEST_F(PublishedProperties, AnAssignmentNotifiesFirstThenStores) {
    std::vector<std::string> seen;
    // The observer reads the controller from inside the notification, so each entry records the
    // state just before the assignment that caused it.
    auto subscription = controller->objectWillChange().subscribe([&] {
        const auto& snapshot = controller->integratedViewModel();
        seen.push_back("snapshot " +
                       (snapshot ? std::to_string(*snapshot->recommendedDestinationCapacity) : "none") +
                       ", event " + (controller->pendingCorvelEvent() ? "some" : "none") + ", anchor " +
                       (controller->deepLinkAnchorKey() ? "some" : "none"));
    });
    controller->setIntegratedViewModel(snapshotNumbered(1));
    controller->setIntegratedViewModel(snapshotNumbered(2));
    controller->setPendingCorvelEvent(KLCorvelEvent::showSettings());
    controller->setDeepLinkAnchorKey(Anchor::options);
    controller->setDeepLinkAnchorKey(std::nullopt);
    // Every entry lags one assignment behind. The first capacity appears only in the second entry,
    // and the last entry still has an anchor although that assignment removes it, which the next
    // check confirms.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "snapshot none, event none, anchor none",
                        "snapshot 1, event none, anchor none",
                        "snapshot 2, event none, anchor none",
                        "snapshot 2, event some, anchor none",
                        "snapshot 2, event some, anchor some",
                    }));
    EXPECT_EQ(controller->deepLinkAnchorKey(), std::nullopt);

    // Bindings write through the same properties.
    seen.clear();
    // A write through the binding notifies once, just like the setter.
    controller->pendingCorvelEventBinding().set(std::nullopt);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(controller->pendingCorvelEvent(), std::nullopt);
    EXPECT_EQ(controller->integratedViewModelBinding().get(), snapshotNumbered(2));

    subscription.reset();
    controller->setIntegratedViewModel(std::nullopt);
    EXPECT_EQ(seen.size(), 1u) << "an ended subscription hears nothing";
}

TEST(ObjectWillChange, AnObserverThatEndsAnotherDuringANotificationStopsIt) {
    ObjectWillChangePublisher publisher;
    std::vector<int> calls;
    // Declared before the first subscription because that observer's callback resets it; it is
    // filled in only afterwards.
    std::unique_ptr<ObjectWillChangePublisher::Subscription> second;
    auto first = publisher.subscribe([&] {
        calls.push_back(1);
        second.reset();
    });
    second = publisher.subscribe([&] { calls.push_back(2); });
    // The first observer runs, records 1 and ends the second before its turn, so the publisher has
    // to cope with its observers changing while it goes through them. On the second send the reset
    // finds nothing left to end, which gives 1, 1 and one remaining observer.
    publisher.send();
    publisher.send();
    EXPECT_EQ(calls, (std::vector<int>{1, 1}));
    EXPECT_EQ(publisher.observerCount(), 1u);
}

} // namespace
} // namespace kl::test
