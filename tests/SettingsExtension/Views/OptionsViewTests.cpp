// The options sheet as a user meets it: the frequency and battery rows, the excluded items with their drop
// target and file picker, and what each change asks of the administrator and writes.
#include "Platform/Log/LogRecord.h"
#include "SettingsExtension/Views/ExcludedItemsView.h"
#include "SettingsExtension/Views/OptionsView.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"

#include <filesystem>
#include <fstream>

namespace kl::test {
namespace {

using ui::InspectorError;
using ui::Node;

// The tests find controls by these texts as well as checking that they are shown, so each must
// match the sheet letter for letter, curly quotes and the one-character ellipsis included. kHeader
// does double duty: it is also the name under which the drop target is looked up.
constexpr char kFrequency[] = "Backup Frequency";
constexpr char kManualHint[] = "To manually start a backup, select “Back Up Now” from the Keelson menu.";
constexpr char kBattery[] = "Back up on battery power";
constexpr char kNotice[] = "Some settings are managed by a configuration profile.";
constexpr char kLoading[] = "Loading Excluded Items…";
constexpr char kNoItems[] = "No Excluded Items";
constexpr char kHeader[] = "Exclude from Backups";

// With the defaults the item is excluded for all destinations and may be backed up; passing a
// destinationUUID moves it to that destination's list alone. The URL is built as a plain file even
// when the path stands for a folder, and nothing has to exist on disk.
ExcludedItemViewModel excludedItem(const std::string& path, std::string name,
                                   std::optional<std::string> destinationUUID = std::nullopt,
                                   bool eligible = true) {
    ExcludedItemViewModel item;
    item.url = URL::fileURL(path, false);
    item.displayName = std::move(name);
    item.destinationUUID = std::move(destinationUUID);
    item.eligibleForBackup = eligible;
    return item;
}

// Stands for a dropped item whose file cannot be read. The co_return is never reached, but it
// makes the function a coroutine, so the error travels through the Task to whoever awaits it
// instead of leaving the call itself.
struct FailingItem final : ui::DropItem {
    Task<URL> loadFileURL() override {
        throwError(Error("TestDomain", 7));
        co_return URL::fileURL("/");
    }
};

// Yields the given URL with no real loading. The coroutine reads url through the object, so the
// item has to stay alive until the load has run; the drop tests hand it over in a shared_ptr.
struct FileItem final : ui::DropItem {
    explicit FileItem(URL url)
        : url(std::move(url)) {}
    Task<URL> loadFileURL() override { co_return url; }
    URL url;
};

// A failed ASSERT here returns from this helper only, and the calling test carries on with the
// failure recorded. Call it before the sheet is opened, as the tests do, so that the first layout
// already sees the right battery.
void setBattery(world::World& world, bool present) {
    Error error;
    ASSERT_TRUE(world.updateDescription(
        [present](world::WorldDescription& description, Error*) {
            description.battery = world::BatteryState{present, false};
            return true;
        },
        &error))
        << error.description();
}

// The sheet over the main screen, with a battery unless a test says otherwise.
class OptionsViewTest : public MainSettingsTest {
protected:
    // The battery is set after the base class has done its own set-up. A test that wants none
    // calls setBattery again before open().
    void SetUp() override {
        MainSettingsTest::SetUp();
        setBattery(**world, true);
    }

    // An interval of none means manual backups. For items, none and empty differ: none is a list
    // still loading, while the default empty list is one that has loaded with nothing in it. The
    // snapshot only feeds the views; it writes nothing to the configuration.
    IntegratedViewModel
    snapshot(std::optional<double> interval = std::nullopt, bool onBattery = false, int64_t restricted = 0,
             std::optional<std::vector<ExcludedItemViewModel>> items = std::vector<ExcludedItemViewModel>{}) {
        IntegratedViewModel model = snapshotWith({destinationViewModel("D1", "Backups")}, restricted);
        model.configurationViewModel.automaticBackupsInterval = interval;
        if (onBattery)
            model.configurationViewModel.flags.insert(ConfigurationViewModel::Flags::backUpOnBattery);
        model.excludedItemViewModels = std::move(items);
        return model;
    }
    // Takes the user's way in, through the main screen's button, so the sheet runs with the main
    // screen handling its requests. It has to come before any lookup of a control on the sheet.
    void open(IntegratedViewModel model) {
        show(std::move(model));
        screen->button("Options…").press();
        ASSERT_EQ(sheetID(), "optionsSheet");
    }
    // What the snapshot stream shows next, as after a write.
    void publish(IntegratedViewModel model) {
        // Waiting for the screen here means that the next lookup reads the new snapshot and not
        // the rows drawn before it.
        published->snapshot.set(std::move(model));
        screen->waitUntilIdle();
    }
    // Runs the queued main-actor work first, then lets the screen draw what that work changed. In
    // the other order a test could look at the screen before a late change had been drawn.
    void settle() {
        MainActor::runUntilQuiescent();
        screen->waitUntilIdle();
    }
    // Counts the requests made, whether they were allowed or refused; the denied cases expect 1.
    // The cast is unchecked, so whatever authorization a test installs must derive from
    // RecordingAuthorization.
    size_t prompts() const {
        return std::static_pointer_cast<RecordingAuthorization>(authorization)->requests().size();
    }
    // Creates a real file in the world's root, with its own name as content. The stream is a
    // temporary, so the file is closed and complete before the path is returned.
    std::string file(const std::string& name) {
        const auto path = (*world)->root() / name;
        std::ofstream(path) << name;
        return path.string();
    }
    // Asks the configuration and not the screen, so it shows what was really written. Only status
    // 1 counts as excluded. The directory flag is read from the disk, so a folder has to exist for
    // its URL to be built as a folder's.
    bool excluded(const std::string& path) {
        return configuration->exclusionStatusForURL(
                   URL::fileURL(path, std::filesystem::is_directory(path))) == 1;
    }
};

// --- Frequency and battery ---

struct SchedulingCase {
    const char* name;
    std::optional<double> interval;
    bool onBattery;
    bool hasBattery;
    // The locked settings as a raw option value, where 0 locks nothing.
    int64_t restricted;
    const char* chosen;
    bool hint;
    std::optional<bool> toggleOn; // none: no toggle
    bool pickerEnabled;
    // Not looked at when toggleOn is none, since there is then no toggle to ask.
    bool toggleEnabled;
};

class SchedulingLayoutTest : public OptionsViewTest, public ::testing::WithParamInterface<SchedulingCase> {};

TEST_P(SchedulingLayoutTest, ShowsTheIntervalTheHintAndTheToggle) {
    const SchedulingCase& row = GetParam();
    setBattery(**world, row.hasBattery);
    open(snapshot(row.interval, row.onBattery, row.restricted));
    auto picker = screen->picker(kFrequency);
    EXPECT_EQ(picker.value(), row.chosen);
    EXPECT_EQ(picker.options(),
              (std::vector<std::string>{"Manually", "Automatically Every Hour", "Automatically Every Day",
                                        "Automatically Every Week"}));
    EXPECT_EQ(picker.isEnabled(), row.pickerEnabled);
    EXPECT_EQ(screen->shows(kManualHint), row.hint) << screen->dump();
    // The notice depends on there being some lock at all, not on whether the lock touches one of
    // these two rows.
    EXPECT_EQ(screen->shows(kNotice), row.restricted != 0);
    if (row.toggleOn) {
        auto toggle = screen->toggle(kBattery);
        EXPECT_EQ(toggle.isOn(), *row.toggleOn);
        EXPECT_EQ(toggle.isEnabled(), row.toggleEnabled);
    } else {
        // Looking up a control that is not on the screen throws, so the exception is the proof
        // that the toggle is absent and not merely off or disabled.
        EXPECT_THROW(screen->toggle(kBattery), InspectorError) << screen->dump();
    }
}

// Intervals are in seconds: 3600 is an hour, 86400 a day and 604800 is 7 × 86400, a week. The
// toggle needs both an interval and a battery. The first row has the battery and the flag but no
// interval, and NoBatteryNoToggle has the interval and the flag but no battery; both expect no
// toggle. Each of the two rows is disabled by its own lock alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, SchedulingLayoutTest,
    ::testing::Values(SchedulingCase{"ManualHidesTheToggleEvenWithABattery", std::nullopt, true, true, 0,
                                     "Manually", true, std::nullopt, true, true},
                      SchedulingCase{"DailyWithTheFlag", 86400.0, true, true, 0, "Automatically Every Day",
                                     false, true, true, true},
                      SchedulingCase{"HourlyWithoutTheFlag", 3600.0, false, true, 0,
                                     "Automatically Every Hour", false, false, true, true},
                      SchedulingCase{"NoBatteryNoToggle", 604800.0, true, false, 0,
                                     "Automatically Every Week", false, std::nullopt, true, true},
                      SchedulingCase{"BatteryLockedOnly", 86400.0, false, true,
                                     RestrictedSettingsOptions::kBackUpOnBattery, "Automatically Every Day",
                                     false, false, true, false},
                      SchedulingCase{"FrequencyLockedOnly", 86400.0, false, true,
                                     RestrictedSettingsOptions::kBackupFrequency, "Automatically Every Day",
                                     false, false, false, true},
                      // Another lock still shows the notice but leaves both rows alone.
                      SchedulingCase{"ExclusionsLocked", 3600.0, false, true,
                                     RestrictedSettingsOptions::kExclusions, "Automatically Every Hour",
                                     false, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An interval the four choices do not name (written by another program) is shown, not a blank picker.
TEST_F(OptionsViewTest, AnIntervalOutsideTheChoicesIsShownAsAFifth) {
    // The text uses the largest unit up to days that divides the interval evenly: 7200 / 3600
    // gives 2 hours, 1800 / 60 gives 30 minutes and 1209600 / 86400 gives 14 days, which is not
    // turned into weeks. A single unit drops its number, as in "Every Minute". 90.4 is no whole
    // number of minutes, so it is told in seconds without its fraction.
    const std::pair<double, const char*> cases[] = {
        {7200, "Automatically Every 2 Hours"},    {1800, "Automatically Every 30 Minutes"},
        {60, "Automatically Every Minute"},       {172800, "Automatically Every 2 Days"},
        {1209600, "Automatically Every 14 Days"}, {90.4, "Automatically Every 90 Seconds"},
    };
    // The sheet opens on one of the four named choices and stays open while the odd intervals
    // arrive. The list is compared whole each time, so the extra choice of one round must be gone
    // in the next.
    open(snapshot(604800.0));
    for (const auto& [interval, text] : cases) {
        SCOPED_TRACE(text);
        publish(snapshot(interval));
        auto picker = screen->picker(kFrequency);
        EXPECT_EQ(picker.value(), text);
        EXPECT_EQ(picker.options(),
                  (std::vector<std::string>{"Manually", "Automatically Every Hour", "Automatically Every Day",
                                            "Automatically Every Week", text}));
    }
}

// No new snapshot is published between the steps, so the hint and the battery row have to follow
// the choice made in the sheet itself, in both directions.
TEST_F(OptionsViewTest, ChoosingTheFrequencyTogglesTheHintAndTheBatteryRow) {
    open(snapshot());
    screen->picker(kFrequency).choose("Automatically Every Hour");
    EXPECT_FALSE(screen->shows(kManualHint));
    EXPECT_TRUE(screen->toggle(kBattery).exists());
    screen->picker(kFrequency).choose("Manually");
    EXPECT_TRUE(screen->shows(kManualHint));
    EXPECT_THROW(screen->toggle(kBattery), InspectorError);
}

// Each change of the sheet asks once and writes what was chosen; a refusal writes nothing.
struct SaveCase {
    const char* name;
    std::optional<double> interval; // the sheet's starting interval
    std::function<void(ui::HeadlessScreen&)> change;
    bool allow;
    // What the configuration holds afterwards, which is not what the sheet started with:
    // BatteryOnDenied opens at 3600 but expects none, because the snapshot's interval was never
    // written.
    std::optional<double> storedInterval;
    bool storedOnBattery;
};

class OptionsSaveTest : public OptionsViewTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(OptionsSaveTest, EachChangeIsSavedAfterOneAuthorization) {
    const SaveCase& row = GetParam();
    // The authorization is replaced before the sheet opens, so that the change is certain to meet
    // the refusal.
    if (!row.allow)
        useAuthorization(std::make_shared<DenyingAuthorization>());
    open(snapshot(row.interval));
    // Capturing starts after the sheet is open, so only what the change itself logs is counted.
    log::ScopedCapture capture;
    row.change(*screen);
    settle();
    EXPECT_EQ(prompts(), 1u);
    EXPECT_EQ(configuration->automaticBackupsInterval(), row.storedInterval);
    EXPECT_EQ(configuration->backUpOnBattery(), row.storedOnBattery);
    // The message must appear when the request is refused and must be absent when it is allowed.
    // The sheet stays open either way.
    EXPECT_EQ(capture->contains("Failed to authenticate, error: "), !row.allow);
    EXPECT_EQ(sheetID(), "optionsSheet");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OptionsSaveTest,
    ::testing::Values(
        SaveCase{"WeeklyAllowed", std::nullopt,
                 [](ui::HeadlessScreen& s) { s.picker(kFrequency).choose("Automatically Every Week"); }, true,
                 604800.0, false},
        SaveCase{"WeeklyDenied", std::nullopt,
                 [](ui::HeadlessScreen& s) { s.picker(kFrequency).choose("Automatically Every Week"); },
                 false, std::nullopt, false},
        // The snapshot's interval is written with the flag: the sheet saves what it shows.
        SaveCase{"BatteryOnAllowed", 3600.0, [](ui::HeadlessScreen& s) { s.toggle(kBattery).toggle(); }, true,
                 3600.0, true},
        SaveCase{"BatteryOnDenied", 3600.0, [](ui::HeadlessScreen& s) { s.toggle(kBattery).toggle(); }, false,
                 std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The picker shows the new choice before the answer is known, so a refusal has to take it back.
// Nothing was stored, so it returns to "Manually", and the hint that belongs to it returns as
// well.
TEST_F(OptionsViewTest, ARefusedChangeShowsTheStoredValueAgain) {
    useAuthorization(std::make_shared<DenyingAuthorization>());
    open(snapshot());
    screen->picker(kFrequency).choose("Automatically Every Day");
    settle();
    EXPECT_EQ(screen->picker(kFrequency).value(), "Manually");
    EXPECT_TRUE(screen->shows(kManualHint));
}

// Holds the flags as view state, as the main screen's snapshot does.
struct FlagsHost {
    // Each pass through body copies the current state into this shared value, which is how the
    // test reads flags that otherwise live inside the view. The interval is a constant 3600
    // because the battery toggle is shown only with an automatic interval.
    std::shared_ptr<ConfigurationViewModel::Flags> shown;
    Node body(ui::Context& context) const {
        auto flags = context.state<ConfigurationViewModel::Flags>("flags", *shown);
        *shown = flags.get();
        return ui::view(SchedulingOptionsView{ui::Binding<std::optional<double>>::constant(3600.0),
                                              flags.binding(), RestrictedSettingsOptions{}});
    }
};

// 0x9 is binary 1001. Switching off must clear just the lowest bit and leave 0x8, and switching on
// again must bring back 0x9. A toggle that wrote the whole set anew would lose the upper bit.
TEST_F(OptionsViewTest, TheBatteryToggleKeepsTheOtherFlags) {
    auto shown = std::make_shared<ConfigurationViewModel::Flags>(ConfigurationViewModel::Flags{0x9});
    screen->show(FlagsHost{shown});
    screen->toggle(kBattery).toggle();
    EXPECT_EQ(shown->rawValue, 0x8u);
    screen->toggle(kBattery).toggle();
    EXPECT_EQ(shown->rawValue, 0x9u);
}

TEST_F(OptionsViewTest, ReturnClosesTheSheet) {
    open(snapshot());
    screen->pressKey("return");
    EXPECT_EQ(sheetID(), "none");
}

// --- The excluded items ---

// The list on its own, with the requests it makes recorded.
struct ListHost {
    // Nothing carries the recorded requests out, so the items stay as given even after a removal,
    // and tests can tell what the view asks for from what the main screen does with it.
    ExcludedItemsView::Kind kind;
    std::optional<std::vector<ExcludedItemViewModel>> items;
    int64_t restricted = 0;
    std::shared_ptr<std::vector<OptionsViewAction>> sent;

    Node body(ui::Context&) const {
        // The callback takes its own share of the vector. Naming the member inside the lambda
        // would capture this and tie the callback to the lifetime of the host.
        auto recorded = sent;
        return ui::Form(ui::view(ExcludedItemsView{
            kind, items, RestrictedSettingsOptions{restricted},
            [recorded](OptionsViewAction action) { recorded->push_back(std::move(action)); }}));
    }
};

struct ListCase {
    const char* name;
    ExcludedItemsView::Kind kind;
    std::optional<std::vector<ExcludedItemViewModel>> items;
    std::string header;
    // Other texts may stand between these; only their order among themselves is checked.
    std::vector<std::string> shownInOrder;
    std::vector<std::string> absent;
};

class ExcludedItemsListTest : public OptionsViewTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ExcludedItemsListTest, ShowsTheItemsOfItsKindInOrder) {
    const ListCase& row = GetParam();
    screen->show(ListHost{row.kind, row.items, 0, std::make_shared<std::vector<OptionsViewAction>>()});
    EXPECT_TRUE(screen->shows(row.header)) << screen->dump();
    const auto texts = screen->visibleTexts();
    auto at = texts.begin();
    for (const auto& text : row.shownInOrder) {
        // Each search starts where the last one matched, so a text that stands earlier on the
        // screen is not found and the result is the end. From then on the remaining texts fail
        // too, which makes the first failure the one to read.
        at = std::find(at, texts.end(), text);
        EXPECT_NE(at, texts.end()) << text << " missing or out of order\n" << screen->dump();
    }
    for (const auto& text : row.absent)
        EXPECT_FALSE(screen->shows(text)) << text;
}

// Two items for all destinations and one each for D1 and D2, so each kind of list has something to
// leave out. "Videos" is given before "cache" but must be shown after it. Comparing bytes would
// put the capital V first, so the expected order also shows that sorting ignores case.
const std::vector<ExcludedItemViewModel> kMixed{
    excludedItem("/home/u/Videos", "Videos"), excludedItem("/home/u/cache", "cache"),
    excludedItem("/home/u/Music", "Music", "D1"), excludedItem("/home/u/Downloads", "Downloads", "D2")};

// NoneOfThisKind has a list that is not empty, yet it expects the "no items" text: the D1 item
// does not count for the list of all destinations, so emptiness is judged after filtering.
INSTANTIATE_TEST_SUITE_P(Kinds, ExcludedItemsListTest,
                         ::testing::Values(ListCase{"Loading",
                                                    ExcludedItemsView::Kind::allDestinations(),
                                                    std::nullopt,
                                                    kHeader,
                                                    {kLoading},
                                                    {kNoItems}},
                                           ListCase{"NoneOfThisKind",
                                                    ExcludedItemsView::Kind::allDestinations(),
                                                    std::vector<ExcludedItemViewModel>{
                                                        excludedItem("/home/u/Music", "Music", "D1")},
                                                    kHeader,
                                                    {kNoItems},
                                                    {kLoading, "Music"}},
                                           ListCase{"EveryDestinationSortedByName",
                                                    ExcludedItemsView::Kind::allDestinations(),
                                                    kMixed,
                                                    kHeader,
                                                    {"cache", "Videos"},
                                                    {"Music", "Downloads", kNoItems}},
                                           ListCase{
                                               "OneDestination",
                                               ExcludedItemsView::Kind::singleDestination("Backups", "D1"),
                                               kMixed,
                                               "Exclude from Backups to \"Backups\"",
                                               {"Music"},
                                               {"Videos", "cache", "Downloads"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RemoveCase {
    const char* name;
    std::vector<std::string> selected;
    int64_t restricted;
    bool enabled;
};

class RemoveButtonTest : public OptionsViewTest, public ::testing::WithParamInterface<RemoveCase> {};

// One eligible item in the selection is enough to enable Remove, and pressing it then covers the
// whole selection. With Notes and Backups selected the button is on, and two requests are sent
// although Backups is not eligible.
TEST_P(RemoveButtonTest, IsEnabledOnlyWithAnEligibleSelectedItem) {
    const RemoveCase& row = GetParam();
    auto sent = std::make_shared<std::vector<OptionsViewAction>>();
    screen->show(ListHost{
        ExcludedItemsView::Kind::allDestinations(),
        std::vector<ExcludedItemViewModel>{excludedItem("/home/u/Notes", "Notes"),
                                           excludedItem("/Volumes/Backups", "Backups", std::nullopt, false)},
        row.restricted, sent});
    for (const auto& name : row.selected)
        screen->row(name).select(true);
    EXPECT_EQ(screen->button("Remove").isEnabled(), row.enabled);
    // Add ignores the selection and depends on the lock alone.
    EXPECT_EQ(screen->button("Add").isEnabled(), row.restricted == 0);
    if (!row.enabled)
        return;
    screen->button("Remove").press();
    settle();
    ASSERT_EQ(sent->size(), row.selected.size()) << "one removal per selected item, eligible or not";
    // The host still lists both items, so the button can only go off because the view cleared its
    // selection, not because the rows went away.
    EXPECT_TRUE(screen->button("Remove").isEnabled() == false) << "the removed rows are no longer selected";
}

INSTANTIATE_TEST_SUITE_P(Selections, RemoveButtonTest,
                         ::testing::Values(RemoveCase{"NothingSelected", {}, 0, false},
                                           RemoveCase{"OnlyAnIneligibleItem", {"Backups"}, 0, false},
                                           RemoveCase{"EligibleAndIneligible", {"Notes", "Backups"}, 0, true},
                                           RemoveCase{"ExclusionsLocked",
                                                      {"Notes"},
                                                      RestrictedSettingsOptions::kExclusions,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Dropping a, b, a, c must give one request with a, b, c: a repeat is left out and the first place
// of each file is kept.
TEST_F(OptionsViewTest, ADropSendsOneAddWithEachFileOnce) {
    auto sent = std::make_shared<std::vector<OptionsViewAction>>();
    screen->show(
        ListHost{ExcludedItemsView::Kind::allDestinations(), std::vector<ExcludedItemViewModel>{}, 0, sent});
    const auto a = file("a.txt"), b = file("b.txt"), c = file("c.txt");
    EXPECT_TRUE(screen->dropTarget(kHeader).drop(std::vector<std::string>{a, b, a, c}));
    settle();
    ASSERT_EQ(sent->size(), 1u);
    // The payload is one of several kinds, and get_if gives null for any other, so the check has
    // to come before urls is read.
    const auto* add = std::get_if<OptionsViewAction::AddExcludedURLs>(&sent->front().payload);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->urls, (std::vector<URL>{URL::fileURL(a), URL::fileURL(b), URL::fileURL(c)}));
    // The list is shown here without the main screen, so the prompt comes from the view, which
    // asks before it sends the request.
    EXPECT_EQ(prompts(), 1u);
}

// --- Through the main screen: what is written ---

TEST_F(OptionsViewTest, RemovingASelectedItemAsksOnceAndStopsExcludingIt) {
    const auto notes = file("Notes");
    open(snapshot());
    // Handing the action straight to the main screen goes past the view and its prompt. That is
    // why the count below is 1, for the removal alone.
    main().handleOptionsAction({OptionsViewAction::AddExcludedURLs{{URL::fileURL(notes)}}});
    settle();
    ASSERT_TRUE(excluded(notes));
    // The list shows what the snapshot holds, so the new exclusion needs a published snapshot
    // before its row can be selected.
    publish(
        snapshot(std::nullopt, false, 0,
                 std::vector<ExcludedItemViewModel>{excludedItem(notes, "Notes"), excludedItem("/x", "x")}));
    screen->row("Notes").select();
    screen->button("Remove").press();
    settle();
    EXPECT_EQ(prompts(), 1u);
    EXPECT_FALSE(excluded(notes));
}

// The dropped files have no rows yet when the drop is made. The view has to remember them and
// select their rows once a later snapshot brings them. "old" arrives in the same snapshot but was
// not dropped, so it must stay unselected.
TEST_F(OptionsViewTest, ADroppedSetIsExcludedAfterOnePromptAndItsRowsShowSelected) {
    open(snapshot());
    const std::vector<std::string> paths{file("one"), file("two"), file("three")};
    EXPECT_TRUE(screen->dropTarget(kHeader).drop(paths));
    settle();
    EXPECT_EQ(prompts(), 1u) << "one drop, one authorization";
    for (const auto& path : paths)
        EXPECT_TRUE(excluded(path)) << path;
    publish(snapshot(std::nullopt, false, 0,
                     std::vector<ExcludedItemViewModel>{
                         excludedItem(paths[0], "one"), excludedItem(paths[1], "two"),
                         excludedItem(paths[2], "three"), excludedItem("/home/u/old", "old")}));
    for (const char* name : {"one", "two", "three"})
        EXPECT_TRUE(screen->row(name).isSelected()) << name;
    EXPECT_FALSE(screen->row("old").isSelected());
}

struct RefusedDropCase {
    const char* name;
    int64_t restricted;
    bool failingItem;
    bool denied;
    // What the drop target answers at once, before any item is loaded or anyone is asked. It can
    // therefore be true for a drop that ends up adding nothing.
    bool accepted;
};

class RefusedDropTest : public OptionsViewTest, public ::testing::WithParamInterface<RefusedDropCase> {};

TEST_P(RefusedDropTest, AddsNothingOfTheDrop) {
    const RefusedDropCase& row = GetParam();
    if (row.denied)
        useAuthorization(std::make_shared<DenyingAuthorization>());
    open(snapshot(std::nullopt, false, row.restricted));
    const auto first = file("first"), last = file("last");
    // The failing item goes between two good ones, so the test catches both a view that keeps what
    // it loaded before the error and one that skips the error and carries on.
    std::vector<std::shared_ptr<ui::DropItem>> items{std::make_shared<FileItem>(URL::fileURL(first))};
    if (row.failingItem)
        items.push_back(std::make_shared<FailingItem>());
    items.push_back(std::make_shared<FileItem>(URL::fileURL(last)));
    log::ScopedCapture capture;
    EXPECT_EQ(screen->dropTarget(kHeader).drop(std::move(items)), row.accepted);
    settle();
    EXPECT_TRUE(configuration->excludedPaths().empty());
    // The items are loaded before the administrator is asked. OneItemFailsToLoad is accepted but
    // stops at the load, so it expects 0 prompts; with the exclusions locked the drop is turned
    // away before either step. Only the denied case gets as far as a prompt.
    EXPECT_EQ(prompts(), row.denied ? 1u : 0u);
    // A drop given up on these grounds must not be reported as a failed save.
    EXPECT_FALSE(capture->contains("Failed to save Keelson settings"));
}

INSTANTIATE_TEST_SUITE_P(Drops, RefusedDropTest,
                         ::testing::Values(RefusedDropCase{"ExclusionsLocked",
                                                           RestrictedSettingsOptions::kExclusions, false,
                                                           false, false},
                                           RefusedDropCase{"OneItemFailsToLoad", 0, true, false, true},
                                           RefusedDropCase{"AuthorizationDenied", 0, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OptionsViewTest, TheAddButtonOpensTheExclusionPickerAfterOnePrompt) {
    const auto chosen = (*world)->root() / "Pictures";
    // The folder has to exist before it is chosen, because excluded() reads from the disk whether
    // the path is a directory.
    std::filesystem::create_directories(chosen);
    const auto already = file("Already");
    open(snapshot());
    // Excluded directly through the main screen, without a prompt, so the count below starts from
    // 0 and the panel has an item it must refuse to offer.
    main().handleOptionsAction({OptionsViewAction::AddExcludedURLs{{URL::fileURL(already)}}});
    settle();

    screen->button("Add").press();
    settle();
    ASSERT_TRUE(screen->hasOpenPanel());
    // The prompt comes before the panel opens, so nobody picks files only to be refused
    // afterwards.
    EXPECT_EQ(prompts(), 1u);
    const ui::HostOpenPanel& panel = screen->openPanel();
    EXPECT_EQ(panel.effectivePrompt(), "Exclude");
    EXPECT_TRUE(panel.allowsMultipleSelection);
    EXPECT_TRUE(panel.canChooseDirectories);
    EXPECT_TRUE(panel.canChooseFiles);
    EXPECT_FALSE(panel.resolvesAliases);
    EXPECT_FALSE(panel.isEnabled(URL::fileURL(already))) << "excluded already";
    EXPECT_TRUE(panel.isEnabled(URL::fileURL(chosen.string(), true)));

    screen->answerOpenPanel({chosen.string()});
    settle();
    EXPECT_TRUE(excluded(chosen.string()));
    EXPECT_EQ(prompts(), 1u) << "the add that the picker makes does not ask again";
    EXPECT_EQ(sheetID(), "optionsSheet");
}

// Both halves use the same open sheet. The authorization is looked up when Add is pressed, and an
// earlier refusal does not keep a later press from working.
TEST_F(OptionsViewTest, ARefusedAddShowsNoPickerAndACancelledPickerAddsNothing) {
    useAuthorization(std::make_shared<DenyingAuthorization>());
    open(snapshot());
    screen->button("Add").press();
    settle();
    EXPECT_FALSE(screen->hasOpenPanel());

    useAuthorization(std::make_shared<AllowingAuthorization>());
    screen->button("Add").press();
    settle();
    ASSERT_TRUE(screen->hasOpenPanel());
    screen->answerOpenPanel(ui::kModalResponseCancel);
    settle();
    EXPECT_TRUE(configuration->excludedPaths().empty());
}

// --- The panel ---

struct PanelCase {
    const char* name;
    ui::ModalResponse response;
    // The event expected for the response, after the one that announces the sheet.
    OpenPanel::Event::Kind kind;
    bool logsUnexpected;
};

class OpenPanelEventTest : public ui::testing::HeadlessTest,
                           public ::testing::WithParamInterface<PanelCase> {};

// The events are compared right after the answer, with no settling in between, so the handler has
// to be called directly from present() and from the answer. The blank view is there to give the
// panel a window to attach to.
TEST_P(OpenPanelEventTest, BeginsAndEndsWithOneEventEach) {
    const PanelCase& row = GetParam();
    screen->show(Blank{});
    auto events = std::make_shared<std::vector<OpenPanel::Event::Kind>>();
    OpenPanel panel = exclusionOpenPanel([events](OpenPanel::Event event) { events->push_back(event.kind); });
    log::ScopedCapture capture;
    panel.present(screen->window());
    ASSERT_TRUE(screen->hasOpenPanel());
    screen->answerOpenPanel(row.response);
    EXPECT_EQ(*events,
              (std::vector<OpenPanel::Event::Kind>{OpenPanel::Event::Kind::willBeginSheetModal, row.kind}));
    EXPECT_EQ(capture->contains("Unexpected modal response!"), row.logsUnexpected);
}

// 1000 stands for a response that the panel does not know. It is treated as a cancel, so nothing
// is added, and it is the only case here that leaves a log entry.
INSTANTIATE_TEST_SUITE_P(
    Responses, OpenPanelEventTest,
    ::testing::Values(PanelCase{"Cancel", ui::kModalResponseCancel, OpenPanel::Event::Kind::cancel, false},
                      PanelCase{"Stop", ui::kModalResponseStop, OpenPanel::Event::Kind::stop, false},
                      PanelCase{"Abort", ui::kModalResponseAbort, OpenPanel::Event::Kind::abort, false},
                      PanelCase{"Continue", ui::kModalResponseContinue, OpenPanel::Event::Kind::continue_,
                                false},
                      PanelCase{"Unexpected", 1000, OpenPanel::Event::Kind::cancel, true}),
    [](const auto& info) { return std::string(info.param.name); });

class OpenPanelTest : public ui::testing::HeadlessTest {};

TEST_F(OpenPanelTest, AnOpenPanelConfirmedWithTwoItemsSendsBothInOrder) {
    screen->show(Blank{});
    // Two folders that exist already, so the test creates nothing.
    const auto folder = std::filesystem::temp_directory_path();
    const auto here = std::filesystem::current_path();
    std::vector<URL> chosen;
    // chosen is declared before the panel and so outlives it, which makes the capture by reference
    // valid. The handler also receives the opening event, and the check on ok keeps that one from
    // touching the result.
    OpenPanel panel = exclusionOpenPanel([&chosen](OpenPanel::Event event) {
        if (event.kind == OpenPanel::Event::Kind::ok)
            chosen = event.urls;
    });
    // Presenting without a window shows nothing but does not use the panel up: the same object is
    // presented again with a window and then works.
    panel.present(nullptr);
    EXPECT_FALSE(screen->hasOpenPanel()) << "without a window nothing is shown";
    panel.present(screen->window());
    screen->answerOpenPanel({here.string(), folder.string()});
    // The URLs are expected as directories because both picks are folders, and in the order in
    // which they were answered.
    EXPECT_EQ(chosen,
              (std::vector<URL>{URL::fileURL(here.string(), true), URL::fileURL(folder.string(), true)}));
}

} // namespace
} // namespace kl::test
