/*
 * Shows a PhaseView on the headless screen and reads back the node tree: the bar's state and
 * value, the text under it, the whole layout, and what a press of its button sends. Each test
 * builds a BackupPhase, shows it through `screen` and inspects the nodes or the dump. The stop
 * tests add a recording daemon on a test world's socket, so a press is checked by the message that
 * arrives there, or by the log when nobody listens.
 */
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/IPC/IPCServer.h"
#include "Platform/Services/IPC/KLIPC.h"
#include "SettingsExtension/Views/PhaseView.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"
#include "tests/Support/RecordingDaemon.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kl {
namespace {

using ui::testing::HeadlessTest;

// Byte and file counts keep their defaults; a test whose text needs them sets them on the result.
BackupPhase phase(BackupPhase::Activity activity, BackupPhase::Name name, std::optional<double> fraction) {
    BackupPhase phase;
    phase.activity = activity;
    phase.name = name;
    phase.totalProgressBarFraction = fraction;
    return phase;
}

class PhaseViewTest : public HeadlessTest {
protected:
    // The progress bar on screen.
    const ui::Node& progressBar() {
        // Idle first, so that the bar comes from the settled tree. The reference returned points
        // into that tree, so read it before showing another view.
        screen->waitUntilIdle();
        const ui::Node* found = nullptr;
        auto visit = [&found](const ui::Node& node) {
            if (node.kind == ui::NodeKind::progress)
                found = &node;
            return found != nullptr;
        };
        ui::visitVisible(screen->screen().layers.front().root, visit);
        // Throwing puts the dump in the failure message and lets the method return a reference
        // instead of a pointer to check.
        if (!found)
            throw ui::InspectorError("no progress bar on screen:\n" + screen->dump());
        return *found;
    }

    // A member, so it spans the whole test: the expected texts are the English ones.
    ScopedLanguageOverride language{{"en_US"}};
};

TEST_F(PhaseViewTest, ShowsTheProgressAndThePhaseText) {
    using Activity = BackupPhase::Activity;
    using Name = BackupPhase::Name;
    // `value` counts only when `determinate` is true; the first row's 0 is never compared.
    struct Row {
        const char* name;
        BackupPhase phase;
        bool determinate;
        double value;
        std::string text;
    };
    BackupPhase copying = phase(Activity::backup, Name::copying, 0.25);
    // The counts agree with the fraction, 1/4 = 0.25. A billion bytes must read as "1 GB", so the
    // text uses decimal units.
    copying.bytesDone = 1'000'000'000;
    copying.bytesTotal = 4'000'000'000;
    BackupPhase verifying = phase(Activity::healthCheck, Name::verifying, 0.25);
    // A health check is worded in files, not bytes: 10 of 40, again 0.25.
    verifying.filesDone = 10;
    verifying.filesTotal = 40;
    const Row rows[] = {
        {"no measurable progress", phase(Activity::backup, Name::preparing, std::nullopt), false, 0,
         "Preparing backup…"},
        // Nothing done yet is an empty bar, not an unknown amount.
        {"nothing done yet", phase(Activity::backup, Name::starting, 0.0), true, 0.0, "Starting backup…"},
        {"a quarter", copying, true, 0.25, "Backing up: 1 GB of 4 GB"},
        {"all of it", phase(Activity::backup, Name::finishing, 1.0), true, 1.0, "Finishing backup…"},
        {"a verification", verifying, true, 0.25, "Verifying backups: 10 of 40 files"},
    };
    for (const Row& row : rows) {
        screen->show(PhaseView{row.phase});
        const ui::Node& bar = progressBar();
        EXPECT_EQ(bar.has(ui::kDeterminate), row.determinate) << row.name;
        if (row.determinate) {
            // Exact comparison works here: 0, 0.25 and 1 have exact binary forms.
            EXPECT_EQ(bar.value, row.value) << row.name;
            EXPECT_EQ(bar.upper, 1.0) << row.name;
        }
        EXPECT_TRUE(screen->shows(row.text)) << row.name << "\n" << screen->dump();
        EXPECT_TRUE(screen->button("Stop backup").isEnabled()) << row.name;
    }
}

TEST_F(PhaseViewTest, LaysOutTheBarWithItsStopButtonAboveTheText) {
    screen->show(PhaseView{phase(BackupPhase::Activity::backup, BackupPhase::Name::thinning, 0.5)});
    // Comparing the whole dump fixes order, spacing and styling at once, so a change to any of
    // them has to be made here too.
    EXPECT_EQ(screen->dump(),
              "window 1\n"
              "  vstack leading spacing -2\n"
              "    hstack\n"
              "      progress 0.5 of 1\n"
              "      button \"Stop backup\" icon=process-stop icon-only secondary borderless "
              "cancel\n"
              "    text \"Cleaning up…\" subheadline secondary monospaced-digits fixed-height\n");
}

class PhaseViewStopTest : public PhaseViewTest {
protected:
    void SetUp() override {
        PhaseViewTest::SetUp();
        daemon = std::make_unique<test::RecordingDaemon>(*world);
    }
    // The base goes first, while the daemon still listens. Resetting an empty pointer does
    // nothing, so a test may drop the daemon earlier.
    void TearDown() override {
        PhaseViewTest::TearDown();
        daemon.reset();
    }

    // What the daemon got, once `count` messages have come or a few seconds have passed.
    std::vector<Dictionary> messages(size_t count) {
        // The main actor is run between looks, because the task that sends the message needs it to
        // make progress.
        return daemon->waitForMessages(count, [] { MainActor::runUntilQuiescent(); });
    }

    test::TestWorld world;
    // Declared after `world`, whose socket it listens on, so it is destroyed before it.
    std::unique_ptr<test::RecordingDaemon> daemon;
};

TEST_F(PhaseViewStopTest, TheStopButtonAsksTheDaemonToStopWhatRuns) {
    // Both activities must send the same message: the request does not say what is running.
    for (auto activity : {BackupPhase::Activity::backup, BackupPhase::Activity::healthCheck}) {
        screen->show(PhaseView{phase(activity, BackupPhase::Name::copying, 0.5)});
        screen->button("Stop backup").press();
    }
    const auto sent = messages(2);
    ASSERT_EQ(sent.size(), 2u);
    const Dictionary stop{{kBackupMessageIdIPCKey, Value(kKeelsondStopBackupMessage)}};
    EXPECT_EQ(sent[0], stop);
    EXPECT_EQ(sent[1], stop);
    // One press, one message: nothing is sent again later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Gives a repeated send that became due during the sleep its turn before the count is taken.
    MainActor::runUntilQuiescent();
    EXPECT_EQ(daemon->messages().size(), 2u);
}

TEST_F(PhaseViewStopTest, WithoutADaemonTheStopIsLoggedAndTheScreenStaysAsItWas) {
    // From here nothing listens on the world's socket, so the press has no one to reach.
    daemon.reset();
    log::ScopedCapture capture;
    screen->show(PhaseView{phase(BackupPhase::Activity::backup, BackupPhase::Name::copying, 0.5)});
    const std::string before = screen->dump();
    screen->button("Stop backup").press();
    EXPECT_TRUE(capture->contains("Messaging keelsond to stop backup attempt"));
    EXPECT_FALSE(screen->hasAlert());
    EXPECT_EQ(screen->dump(), before);
}

} // namespace
} // namespace kl
