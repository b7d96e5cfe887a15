/*
 * Builds the actions a flow hands to its performer and renders each as one line of log text. The
 * static factories wrap their arguments in the matching case struct, which converts to a
 * FlowAction, and FlowAction::description() passes the call on to whichever case is held.
 */
#include "SettingsExtension/SettingsFlows/FlowAction.h"

#include <charconv>
#include <cmath>

namespace kl::Settings {

std::string describeDouble(double value) {
    // Zero lies below the plain range and would come out in exponent form, so it is handled first.
    // Since -0.0 == 0 holds, only the sign bit tells the two apart.
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    // Plain digits from 1e-4 up to the integers a double still holds exactly, exponents beyond.
    const double magnitude = std::fabs(value);
    const bool plain = std::isfinite(value) && magnitude >= 1e-4 && magnitude < 9007199254740992.0;
    // Without a precision, to_chars writes the shortest digits that read back as the same value:
    // 1500 gives "1500" and gains ".0" below, while 9007199254740992 is just past the plain range
    // and gives "9.007199254740992e+15".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    // Infinities, NaN and exponent forms are not plain and stay as written.
    if (plain && text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

std::string ChooseDestinationOptions::description() const {
    return "Retrieve Destination Options";
}

std::string ReportProgress::description() const {
    // A missing fraction prints like a real 0.0, so the log line does not tell them apart.
    return "Show Progress Sheet " + describeDouble(fractionDone.value_or(0.0));
}

std::string ShowAlert::description() const {
    return "Casement Alert: style: " + std::to_string(static_cast<unsigned>(alert.style)) +
           " buttons: " + alert.buttonTitlesDescription();
}

std::string SaveDestination::description() const {
    // The space after the identifier is written even when nothing is being replaced.
    return "Save Destination " + destination.destinationID() + " " +
           (replacingDestinationID ? "replacing: " + *replacingDestinationID : std::string());
}

std::string StartBackup::description() const {
    // A countdown of zero prints as "0.0", which keeps it distinct from "-" for no countdown.
    return "Start Backup to " + destinationID +
           " countdown:" + (countdown ? describeDouble(*countdown) : "-") +
           " options:" + std::to_string(options.rawValue);
}

std::string UpdatePassword::description() const {
    return "Update password for " + destinationID;
}

std::string ChooseDestinationVolume::description() const {
    return "Choose Destination Volume";
}

std::string DismissSheet::description() const {
    return "Dismiss Current Sheet";
}

FlowAction FlowAction::chooseDestinationOptions(std::string volumeViewModelID, bool requireHint,
                                                bool hasExistingPassword) {
    return ChooseDestinationOptions{std::move(volumeViewModelID), requireHint, hasExistingPassword};
}

FlowAction FlowAction::reportProgress(std::string message, std::optional<double> fractionDone,
                                      std::function<void()> cancelHandler) {
    return ReportProgress{std::move(message), fractionDone, std::move(cancelHandler)};
}

FlowAction FlowAction::showAlert(ui::HostAlert alert) {
    return ShowAlert{std::move(alert)};
}

FlowAction FlowAction::saveDestination(BackupDestination destination,
                                       std::optional<std::string> replacingDestinationID) {
    return SaveDestination{std::move(destination), std::move(replacingDestinationID)};
}

FlowAction FlowAction::startBackup(std::string destinationID, std::optional<double> countdown,
                                   KLBackupOptions options) {
    return StartBackup{std::move(destinationID), countdown, options};
}

FlowAction FlowAction::updatePassword(std::string destinationID) {
    return UpdatePassword{std::move(destinationID)};
}

FlowAction FlowAction::chooseDestinationVolume() {
    return ChooseDestinationVolume{};
}

FlowAction FlowAction::dismissSheet() {
    return DismissSheet{};
}

std::string FlowAction::description() const {
    // The generic lambda is instantiated for each case in Payload, so a new case needs a const
    // description() or this does not compile.
    return std::visit([](const auto& payload) { return payload.description(); }, _payload);
}

} // namespace kl::Settings
