/*
 * Pins the printed text, case number and payload of flow actions, flow responses and settings
 * errors. Most tests walk a table and compare each row with literal text, so a reworded
 * description or a reordered case breaks a row. Payloads are checked apart from the text, because
 * the text leaves out details such as messages, handlers and the password. The last test also
 * follows a settings error as it is thrown, read as a framework error and recovered.
 */
#include "Platform/Log/StringFormat.h"
#include "SettingsExtension/SettingsFlows/FlowAction.h"
#include "SettingsExtension/SettingsFlows/FlowResponse.h"
#include "SettingsExtension/SettingsFlows/SettingsError.h"
#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using kl::Settings::FlowAction;
using kl::Settings::FlowResponse;

// Throws when the dictionary is refused, because the fatal googletest assertions work only in
// functions that return void. The exception still fails the calling test.
kl::BackupDestination destination(const std::string& id) {
    auto made = kl::BackupDestination::fromDictionary(
        kl::Dictionary{{kl::kDestinationIDKey, id}, {kl::kDestinationKindKey, kl::kDestinationKindLocal}});
    if (!made)
        throw std::logic_error("no destination");
    return *made;
}

// Buttons keep the order of the titles, and the printed form lists them in that order.
kl::ui::HostAlert alertWithButtons(std::initializer_list<const char*> titles) {
    kl::ui::HostAlert alert = keelsonSettingsAlert();
    alert.messageText = "Erase “Photos”?";
    for (const char* title : titles)
        alert.addButton(title);
    return alert;
}

TEST(FlowAction, PrintableFormsAndCaseNumbers) {
    struct Row {
        const char* name;
        FlowAction action;
        // The position of the case among the alternatives, 0 to 7. Rows that differ only in
        // payload share it, as the three progress rows do.
        std::size_t index;
        std::string printed;
    };
    // Missing values print in different ways: no fraction reads as 0.0, just like a real zero, no
    // countdown as "-", and no replaced destination leaves a trailing space after the new ID.
    // Backup options print as the sum of their bits, so 1 and 2 together give 3.
    const Row rows[] = {
        {"options", FlowAction::chooseDestinationOptions("VOL-1", true, false), 0,
         "Retrieve Destination Options"},
        {"progress with a fraction", FlowAction::reportProgress("Erasing “Photos”…", 0.5, [] {}), 1,
         "Show Progress Sheet 0.5"},
        {"progress without a fraction", FlowAction::reportProgress("Preparing…", std::nullopt), 1,
         "Show Progress Sheet 0.0"},
        {"progress done", FlowAction::reportProgress("Done", 1.0), 1, "Show Progress Sheet 1.0"},
        {"an informational alert with two buttons",
         FlowAction::showAlert(alertWithButtons({"Erase", "Cancel"})), 2,
         R"(Casement Alert: style: 1 buttons: ["Erase", "Cancel"])"},
        {"an error alert with the default button",
         FlowAction::showAlert(keelsonSettingsAlertWithError(kl::Error("Elsewhere", 1))), 2,
         "Casement Alert: style: 2 buttons: []"},
        {"a new destination", FlowAction::saveDestination(destination("NEW-ID")), 3,
         "Save Destination NEW-ID "},
        {"a replacement", FlowAction::saveDestination(destination("NEW-ID"), "OLD-ID"), 3,
         "Save Destination NEW-ID replacing: OLD-ID"},
        {"a backup at once", FlowAction::startBackup("DEST", std::nullopt, {}), 4,
         "Start Backup to DEST countdown:- options:0"},
        {"a backup after a countdown",
         FlowAction::startBackup("DEST", 60, kl::KLBackupOptions::suppressRotation), 4,
         "Start Backup to DEST countdown:60.0 options:1"},
        {"a fractional countdown with both options",
         FlowAction::startBackup(
             "DEST", 9.9, kl::KLBackupOptions::suppressRotation | kl::KLBackupOptions::forceConsistencyScan),
         4, "Start Backup to DEST countdown:9.9 options:3"},
        {"a password", FlowAction::updatePassword("DEST"), 5, "Update password for DEST"},
        {"a volume", FlowAction::chooseDestinationVolume(), 6, "Choose Destination Volume"},
        {"dismissing", FlowAction::dismissSheet(), 7, "Dismiss Current Sheet"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.action.index(), row.index) << row.name;
        EXPECT_EQ(row.action.description(), row.printed) << row.name;
        // The %@ format must use the same text as description(), so log lines and direct calls
        // agree.
        EXPECT_EQ(kl::stringWithFormat("action: %@", row.action), "action: " + row.printed) << row.name;
    }
}

TEST(FlowAction, PayloadsKeepWhatThePrintableFormLeavesOut) {
    int cancelled = 0;
    const FlowAction progress = FlowAction::reportProgress("Erasing…", 0.25, [&cancelled] { ++cancelled; });
    // as() gives null when the action holds another case, which the DismissSheet check below
    // relies on.
    const auto* payload = progress.as<kl::Settings::ReportProgress>();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->message, "Erasing…");
    ASSERT_TRUE(payload->cancelHandler);
    // Called through the const payload. The count going from 0 to 1 proves that this is the
    // handler passed in and that building the action did not run it.
    payload->cancelHandler();
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(progress.as<kl::Settings::DismissSheet>());

    const FlowAction options = FlowAction::chooseDestinationOptions("VOL-1", true, false);
    const auto* chosen = options.as<kl::Settings::ChooseDestinationOptions>();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->volumeViewModelID, "VOL-1");
    EXPECT_TRUE(chosen->requireHint);
    EXPECT_FALSE(chosen->hasExistingPassword);
}

// The text is the shortest that reads back as the same double: 0.1 + 0.2 needs all of
// 0.30000000000000004, while 9.9 stays 9.9. Whole numbers keep a ".0". Plain notation holds down
// to 0.0001 and for the 16 digits of 9007199254740991; 0.00001 and 1e16 switch to an exponent.
TEST(FlowAction, DoublesPrintAsTheyReadBack) {
    struct Row {
        double value;
        const char* printed;
    };
    const Row rows[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.5, "0.5"},
        {60, "60.0"},
        {9.9, "9.9"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {123456.75, "123456.75"},
        {9007199254740991.0, "9007199254740991.0"},
        {1e16, "1e+16"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(kl::Settings::describeDouble(row.value), row.printed) << row.printed;
}

TEST(FlowResponse, DebuggingFormsNeverShowThePassword) {
    kl::VolumeViewModel volume =
        kl::VolumeViewModel::local({kl::URL::fileURL("/media/Photos", true), "UUID-1", false});
    // Set by hand so that the volume has a known ID and name. The expected text is built from
    // volume.description(), which leaves the volume's own wording out of this test.
    volume.id = "UUID-1";
    volume.name = "Photos";
    struct Row {
        FlowResponse response;
        std::size_t index;
        std::string printed;
    };
    const Row rows[] = {
        {FlowResponse::choseDestinationOptions(500'000'000'000, "hunter2", "the usual"), 0,
         "Chose Destination Options"},
        {FlowResponse::choseVolumeToSetUp(volume), 1, "Chose Volume to Set Up " + volume.description()},
        {FlowResponse::firstButton(), 2, "First Button Return"},
        {FlowResponse::secondButton(), 3, "Second Button Return"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.response.index(), row.index) << row.printed;
        EXPECT_EQ(row.response.description(), row.printed);
        // Searched in every row, not only the one with a password, so a new row is covered too.
        EXPECT_EQ(row.response.description().find("hunter2"), std::string::npos);
    }
    ASSERT_TRUE(rows[0].response.as<kl::Settings::ChoseDestinationOptions>());
    // The password is still in the payload, so its absence from the text is not due to its being
    // dropped.
    EXPECT_EQ(rows[0].response.as<kl::Settings::ChoseDestinationOptions>()->password, "hunter2");
}

// Only the two button codes map to a response. The third button, the general modal results and an
// unknown number such as 999 all give none, which a flow receives as no answer.
TEST(FlowResponse, OnlyTheFirstTwoAlertButtonsAnswer) {
    struct Row {
        kl::ui::ModalResponse modal;
        std::optional<FlowResponse> expected;
    };
    const Row rows[] = {
        {kl::ui::kAlertFirstButtonReturn, FlowResponse::firstButton()},
        {kl::ui::kAlertSecondButtonReturn, FlowResponse::secondButton()},
        {kl::ui::kAlertThirdButtonReturn, std::nullopt},
        {kl::ui::kModalResponseOK, std::nullopt},
        {kl::ui::kModalResponseCancel, std::nullopt},
        {kl::ui::kModalResponseAbort, std::nullopt},
        {999, std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FlowResponse::fromModalResponse(row.modal), row.expected) << row.modal;
}

TEST(SettingsError, PrintableFormsRetryAndBridging) {
    using kl::Settings::Error;
    struct Row {
        Error error;
        const char* printed;
        bool retry;
        // Depends on the kind of error alone: the first two rows differ in retry and share code 0.
        int64_t code;
    };
    const Row rows[] = {
        {Error::volumeViewModelNotFound(false), "volume view model not found", false, 0},
        {Error::volumeViewModelNotFound(true), "volume view model not found", true, 0},
        {Error::destinationViewModelNotFound(true), "destination view model not found", true, 1},
        {Error::configurationInfoNotFound(), "configuration info not found", false, 2},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.description(), row.printed);
        EXPECT_EQ(row.error.retry(), row.retry) << row.printed;
        const kl::Error bridged = row.error.bridged();
        EXPECT_TRUE(bridged.is(kl::Settings::kErrorDomain, row.code)) << bridged.description();
        // With no user info and a shared code, the bridged error cannot tell whether a retry is
        // wanted.
        EXPECT_TRUE(bridged.userInfo().empty());

        // Thrown through a flow, it reads as the bridged error to framework code and as itself to flows.
        std::exception_ptr thrown;
        // If raise() returned without throwing, thrown would stay null and the assertion after the
        // block would stop the test.
        try {
            row.error.raise();
        } catch (const kl::ErrorException& exception) {
            EXPECT_EQ(exception.error(), bridged);
            EXPECT_STREQ(exception.what(), row.printed);
            // Keeps the exception object with its full type although it was caught through the
            // base class. That is how Error::from can recover the retry flag that the bridged form
            // has lost.
            thrown = std::current_exception();
        }
        ASSERT_TRUE(thrown) << row.printed;
        EXPECT_EQ(kl::errorFromException(thrown), bridged);
        EXPECT_EQ(Error::from(thrown), row.error) << row.printed;
    }
    // A foreign error and a null pointer both give no settings error, so callers may pass on
    // whatever they caught.
    EXPECT_FALSE(Error::from(std::make_exception_ptr(kl::ErrorException(kl::cancellationError()))));
    EXPECT_FALSE(Error::from(nullptr));
}

} // namespace
