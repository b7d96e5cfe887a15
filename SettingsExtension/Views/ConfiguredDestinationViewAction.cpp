/*
 * Turns a request from a destination row into a short English text. The payload's current
 * alternative picks the matching overload of Describe, and only the two requests that carry data
 * put any of it into the text.
 */
#include "SettingsExtension/Views/ConfiguredDestinationViewAction.h"

namespace kl {

namespace {

// Needs an overload for every alternative of the payload: std::visit does not compile if one is
// missing, so a new kind of request must be given its text here.
struct Describe {
    std::string operator()(const ConfiguredDestinationViewAction::AddExcludedURLs& action) const {
        return "Add " + std::to_string(action.urls.size()) + " Excluded URLs to " + action.destinationID;
    }
    std::string operator()(const ConfiguredDestinationViewAction::RemoveExcludedItemViewModel& action) const {
        return "Remove " + action.item.description();
    }
    std::string operator()(const ConfiguredDestinationViewAction::StartBackupAttempt&) const {
        return "Start Backup Attempt";
    }
    std::string operator()(const ConfiguredDestinationViewAction::StopBackupAttempt&) const {
        return "Stop Backup Attempt";
    }
    std::string operator()(const ConfiguredDestinationViewAction::StartHealthCheck&) const {
        return "Start Health Check";
    }
    std::string operator()(const ConfiguredDestinationViewAction::ForgetDestination&) const {
        return "Forget Destination";
    }
    std::string operator()(const ConfiguredDestinationViewAction::ShowErrorDetails&) const {
        return "Show Error Details";
    }
};

} // namespace

std::string ConfiguredDestinationViewAction::description() const {
    return std::visit(Describe{}, payload);
}

} // namespace kl
