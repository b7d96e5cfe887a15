#pragma once

#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLBackupOptions.h"
#include "Platform/UI/HostAlert.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kl::Settings {

// What a flow asks its performer for. Each case is a small struct with its printable form (what a log
// line shows); FlowAction holds one of them.

// Ask for quota, password and hint for the volume about to become a destination.
struct ChooseDestinationOptions {
    std::string volumeViewModelID;
    bool requireHint = false;
    bool hasExistingPassword = false;
    std::string description() const; // "Retrieve Destination Options"
};

// Show (or update) the progress sheet. The message and the handler stay out of the printable form.
struct ReportProgress {
    std::string message;
    std::optional<double> fractionDone; // of the current step
    std::function<void()> cancelHandler;
    std::string description() const; // "Show Progress Sheet 0.5" (0.0 without a fraction)
};

struct ShowAlert {
    ui::HostAlert alert;
    std::string description() const; // "Casement Alert: style: 1 buttons: [\"OK\", \"Cancel\"]"
};

struct SaveDestination {
    BackupDestination destination;
    std::optional<std::string> replacingDestinationID;
    std::string description() const; // "Save Destination ID " + ("replacing: OLD" or nothing)
};

struct StartBackup {
    std::string destinationID;
    std::optional<double> countdown; // seconds
    KLBackupOptions options;
    std::string description() const; // "Start Backup to ID countdown:60.0 options:1" ("-" without countdown)
};

struct UpdatePassword {
    std::string destinationID;
    std::string description() const; // "Update password for ID"
};

struct ChooseDestinationVolume {
    std::string description() const; // "Choose Destination Volume"
};

struct DismissSheet {
    std::string description() const; // "Dismiss Current Sheet"
};

class FlowAction {
public:
    // In the order of the cases' numbers (index()).
    using Payload = std::variant<ChooseDestinationOptions, ReportProgress, ShowAlert, SaveDestination,
                                 StartBackup, UpdatePassword, ChooseDestinationVolume, DismissSheet>;

    template <class Case>
    requires std::is_constructible_v<Payload, Case&&> FlowAction(Case&& payload)
        : _payload(std::forward<Case>(payload)) {}

    static FlowAction chooseDestinationOptions(std::string volumeViewModelID, bool requireHint,
                                               bool hasExistingPassword);
    static FlowAction reportProgress(std::string message, std::optional<double> fractionDone,
                                     std::function<void()> cancelHandler = nullptr);
    static FlowAction showAlert(ui::HostAlert alert);
    static FlowAction saveDestination(BackupDestination destination,
                                      std::optional<std::string> replacingDestinationID = std::nullopt);
    static FlowAction startBackup(std::string destinationID, std::optional<double> countdown,
                                  KLBackupOptions options);
    static FlowAction updatePassword(std::string destinationID);
    static FlowAction chooseDestinationVolume();
    static FlowAction dismissSheet();

    const Payload& payload() const { return _payload; }
    Payload& payload() { return _payload; }
    std::size_t index() const { return _payload.index(); }
    // The case's payload, or null for another case.
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&_payload);
    }

    // The printable form of the case.
    std::string description() const;

private:
    Payload _payload;
};

// A double as a log line prints it: the shortest text that reads back the same, with ".0" on whole numbers
// ("0.5", "60.0", "1e-05").
std::string describeDouble(double value);

} // namespace kl::Settings
