/*
 * Checks the backup history block of a destination, its two lines of text and its error button, by
 * rendering it on a headless screen and reading back texts, controls and a layout dump. The clock,
 * time zone and language are fixed for the length of a test, so the expected strings can be
 * written out in full. A helper builds a destination model from hours relative to that clock, and
 * the fixture wraps it in a view whose handler records the actions it is given. The last test puts
 * the view inside a stateful parent instead, to show that a changed model reaches both the text
 * and the button's handler.
 */
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Locale.h"
#include "Platform/Foundation/Localization.h"
#include "SettingsExtension/Views/HistoryView.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl {
namespace {

using ui::InspectorError;
using ui::testing::HeadlessTest;

// Tuesday 2026-12-15 14:41:00 UTC: 9:41 AM in New York.
const Date kNow = Date::fromTimeIntervalSince1970(1797345660);
// Seconds in an hour. Offsets are fractional hours, so 5.0 / kHour stands for five seconds once it
// is multiplied back.
constexpr double kHour = 3600;
// ICU puts a narrow no-break space before AM and PM.
const std::string kSpace = "\u202f";

using Actions = std::shared_ptr<std::vector<ConfiguredDestinationViewAction>>;

class HistoryViewTest : public HeadlessTest {
protected:
    HistoryViewTest() { Date::overrideNow(kNow); }
    // The override is set through a static call and so outlasts the fixture; without this reset,
    // later tests in the process would run at kNow.
    ~HistoryViewTest() override { Date::overrideNow(std::nullopt); }

    HistoryView history(DestinationViewModel destination) {
        // The handler captures its own copy of the shared pointer, not the fixture, so it appends
        // to the same vector the test reads and stays valid for as long as the view holds it.
        return HistoryView{std::move(destination),
                           [actions = actions](ConfiguredDestinationViewAction action) {
                               actions->push_back(std::move(action));
                           }};
    }

    // The two lines of text the view shows, in order.
    std::vector<std::string> lines() {
        std::vector<std::string> texts = screen->visibleTexts();
        std::vector<std::string> shown;
        // The error button's label is left out, which keeps the result at two entries whether or
        // not the button is there. Callers rely on this to index 0 for the backups line and 1 for
        // the next backup.
        for (const std::string& text : texts)
            if (text != "Error info")
                shown.push_back(text);
        return shown;
    }

    // The zone decides which day a moment falls on, and the locale gives the 12/13/26 form and the
    // AM and PM. Both must be in force when the view formats its dates.
    ScopedLocaleOverride locale{"en_US", "America/New_York"};
    ScopedLanguageOverride language{{"en_US"}};
    Actions actions = std::make_shared<std::vector<ConfiguredDestinationViewAction>>();
};

// Hours count from kNow and negative ones lie in the past: -48 gives 12/13/26, 9:41 AM. An absent
// value leaves that date unset, which differs from 0, meaning now. The next backup and the visible
// error stay at the model's defaults for the caller to set.
DestinationViewModel destination(std::optional<double> oldestHours, std::optional<double> newestHours,
                                 KLResult result = 0) {
    DestinationViewModel model;
    model.id = model.destinationID = "DEST-1";
    model.displayName = "Backups";
    if (oldestHours)
        model.oldestBackupDate = kNow.addingTimeInterval(*oldestHours * kHour);
    if (newestHours)
        model.newestBackupDate = kNow.addingTimeInterval(*newestHours * kHour);
    model.lastBackupResultCode = result;
    return model;
}

TEST_F(HistoryViewTest, TheFirstLineTellsWhatBackupsTheDestinationHolds) {
    struct Row {
        const char* name;
        std::optional<double> oldestHours, newestHours;
        KLResult result;
        std::string expected;
    };
    // The first two rows differ in the result code alone: without dates, 0 reads as not yet tried
    // and 19 as tried and failed. A single date, from either end, reads as one backup.
    const Row rows[] = {
        {"never backed up", std::nullopt, std::nullopt, 0, "Waiting to back up."},
        {"the first attempt failed", std::nullopt, std::nullopt, 19, "Waiting to complete first backup."},
        {"only the newest date", std::nullopt, -48, 0, "Only backup: 12/13/26, 9:41" + kSpace + "AM"},
        {"only the oldest date", -48, std::nullopt, 0, "Only backup: 12/13/26, 9:41" + kSpace + "AM"},
        // Seconds apart in the same minute: the texts are equal, so they read as one backup.
        {"two backups in the same minute", 5.0 / kHour, 40.0 / kHour, 0,
         "Only backup: Today, 9:41" + kSpace + "AM"},
        {"the same moment twice", -1, -1, 0, "Only backup: Today, 8:41" + kSpace + "AM"},
        {"a range", -48, 0, 0, "Backups: 12/13/26, 9:41" + kSpace + "AM – Today, 9:41" + kSpace + "AM"},
        // Ten hours back is still today in UTC, but yesterday in New York.
        {"a range from yesterday", -10, -1, 0,
         "Backups: Yesterday, 11:41" + kSpace + "PM – Today, 8:41" + kSpace + "AM"},
        // With dates shown, a failed last attempt changes nothing in this line: the error button tells it.
        {"dates and a failed last attempt", -48, 0, 19,
         "Backups: 12/13/26, 9:41" + kSpace + "AM – Today, 9:41" + kSpace + "AM"},
    };
    for (const Row& row : rows) {
        screen->show(history(destination(row.oldestHours, row.newestHours, row.result)));
        const auto shown = lines();
        // Stops the test before shown[0] could index an empty vector. A wrong text below is merely
        // recorded, so the remaining rows still run.
        ASSERT_EQ(shown.size(), 2u) << row.name << "\n" << screen->dump();
        EXPECT_EQ(shown[0], row.expected) << row.name;
    }
}

TEST_F(HistoryViewTest, TheSecondLineTellsWhenTheNextBackupHappens) {
    struct Row {
        const char* name;
        std::optional<NextBackup> next;
        std::string expected;
    };
    // The kind picks the wording and the date matters for scheduled alone: one hour after kNow
    // reads Today, 10:41 AM, and a missing date falls back to Soon. No next backup at all is a
    // case of its own, None.
    const Row rows[] = {
        {"none", std::nullopt, "Next backup: None"},
        {"scheduled", NextBackup{NextBackup::Kind::scheduled, kNow.addingTimeInterval(kHour)},
         "Next backup: Today, 10:41" + kSpace + "AM"},
        {"scheduled at no known time", NextBackup{NextBackup::Kind::scheduled, std::nullopt},
         "Next backup: Soon"},
        {"waiting for the disk", NextBackup{NextBackup::Kind::whenDestinationAvailable, std::nullopt},
         "Next backup: When the disk is connected"},
        {"automatic backups off", NextBackup{NextBackup::Kind::automaticBackupsOff, std::nullopt},
         "Next backup: Automatic backups off"},
    };
    for (const Row& row : rows) {
        DestinationViewModel model = destination(std::nullopt, std::nullopt);
        model.nextBackup = row.next;
        screen->show(history(model));
        const auto shown = lines();
        ASSERT_EQ(shown.size(), 2u) << row.name << "\n" << screen->dump();
        EXPECT_EQ(shown[1], row.expected) << row.name;
    }
}

TEST_F(HistoryViewTest, TheErrorInfoButtonIsThereOnlyWithAnErrorAndAsksTheRowToExplainIt) {
    // The result code is 19 but no visible error is set yet. The button depends on the visible
    // error, so a failed last attempt by itself must not bring it up.
    DestinationViewModel model = destination(-48, 0, 19);
    screen->show(history(model));
    // Looking up a control that is not on screen throws, which is how its absence is tested.
    EXPECT_THROW(screen->control("Error info"), InspectorError) << screen->dump();
    EXPECT_TRUE(actions->empty());

    model.userVisibleError = Error("org.keelson.backup.error", 19);
    screen->show(history(model));
    screen->button("Error info").press();
    ASSERT_EQ(actions->size(), 1u);
    EXPECT_EQ(actions->front(),
              ConfiguredDestinationViewAction{ConfiguredDestinationViewAction::ShowErrorDetails{}})
        << actions->front().description();
}

TEST_F(HistoryViewTest, LaysOutTheLinesWithTheErrorButtonAtTheTrailingEdge) {
    DestinationViewModel model = destination(-48, 0);
    model.nextBackup = NextBackup{NextBackup::Kind::automaticBackupsOff, std::nullopt};
    model.userVisibleError = Error("org.keelson.backup.error", 19);
    screen->show(history(model));
    // The whole dump is compared, so a change in nesting, order, spacing or text style fails here.
    // The spacer between the text column and the button is what pushes the button to the trailing
    // edge.
    EXPECT_EQ(
        screen->dump(),
        "window 1\n"
        "  hstack first-baseline\n"
        "    vstack leading spacing 2\n"
        "      text \"Backups: 12/13/26, 9:41" +
            kSpace + "AM – Today, 9:41" + kSpace +
            "AM\" subheadline secondary\n"
            "      text \"Next backup: Automatic backups off\" subheadline secondary monospaced-digits\n"
            "    spacer\n"
            "    button \"Error info\" icon=dialog-information icon-only red borderless\n");
}

// Stands where the destination row will: its handler is made for one snapshot of the destination, and the
// history sits inside the row's stack, where an equal view is taken whole from the last render.
struct SnapshotHolder {
    // Filled in by body() with the handle to the view's state. The test keeps the same shared
    // pointer and sets new models through it from outside.
    std::shared_ptr<ui::State<DestinationViewModel>> published;
    DestinationViewModel initial;
    std::shared_ptr<std::vector<int64_t>> shownErrors;

    ui::Node body(ui::Context& context) const {
        *published = context.state<DestinationViewModel>("destination", initial);
        // A copy for this render. The handler below captures it, so a handler kept from an earlier
        // render would go on reporting the earlier error's code.
        const DestinationViewModel model = published->get();
        auto errors = shownErrors;
        return ui::VStack(ui::Text(model.displayName),
                          ui::view(HistoryView{model, [errors, model](ConfiguredDestinationViewAction) {
                                                   errors->push_back(model.userVisibleError
                                                                         ? model.userVisibleError->code()
                                                                         : 0);
                                               }}));
    }
};

TEST_F(HistoryViewTest, ANewSnapshotOfTheDestinationIsShownAndActedOn) {
    DestinationViewModel first = destination(-48, 0, 19);
    first.userVisibleError = Error("org.keelson.backup.error", 19);
    auto published = std::make_shared<ui::State<DestinationViewModel>>();
    auto shownErrors = std::make_shared<std::vector<int64_t>>();
    // Showing the holder runs body(), which stores the state handle in published; set() may be
    // called on it from then on.
    screen->show(SnapshotHolder{published, first, shownErrors});
    screen->button("Error info").press();

    // Another error on the same dates: everything on screen reads the same, but the button must act
    // through the new snapshot's handler.
    DestinationViewModel second = first;
    second.lastBackupResultCode = 1003;
    second.userVisibleError = Error("org.keelson.backup.error", 1003);
    published->set(second);
    screen->button("Error info").press();
    // A handler left over from the first render would have recorded 19 twice.
    EXPECT_EQ(*shownErrors, (std::vector<int64_t>{19, 1003}));

    DestinationViewModel third = second;
    // Moves the newest date from 9:41 to 10:41, so this time the text itself has to change, and
    // with the error cleared the button has to go.
    third.newestBackupDate = kNow.addingTimeInterval(kHour);
    third.userVisibleError.reset();
    third.lastBackupResultCode = 0;
    published->set(third);
    screen->waitUntilIdle();
    EXPECT_TRUE(screen->shows("Backups: 12/13/26, 9:41" + kSpace + "AM – Today, 10:41" + kSpace + "AM"))
        << screen->dump();
    EXPECT_THROW(screen->control("Error info"), InspectorError);
}

} // namespace
} // namespace kl
