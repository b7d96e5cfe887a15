#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"

#include <string>
#include <variant>
#include <vector>

namespace kl {

// What a destination row (and the history and phase views under its name) asks of the destination list.
// The row changes nothing itself; the list carries each request out.
struct ConfiguredDestinationViewAction {
    // Exclude these items from backups to that destination only.
    struct AddExcludedURLs {
        std::vector<URL> urls;
        std::string destinationID;
        bool operator==(const AddExcludedURLs&) const = default;
    };
    struct RemoveExcludedItemViewModel {
        ExcludedItemViewModel item;
        bool operator==(const RemoveExcludedItemViewModel&) const = default;
    };
    struct StartBackupAttempt {
        bool operator==(const StartBackupAttempt&) const = default;
    };
    // Stop the running backup or verification.
    struct StopBackupAttempt {
        bool operator==(const StopBackupAttempt&) const = default;
    };
    struct StartHealthCheck {
        bool operator==(const StartHealthCheck&) const = default;
    };
    struct ForgetDestination {
        bool operator==(const ForgetDestination&) const = default;
    };
    // Explain the destination's last error.
    struct ShowErrorDetails {
        bool operator==(const ShowErrorDetails&) const = default;
    };

    using Payload = std::variant<AddExcludedURLs, RemoveExcludedItemViewModel, StartBackupAttempt,
                                 StopBackupAttempt, StartHealthCheck, ForgetDestination, ShowErrorDetails>;
    Payload payload;

    bool operator==(const ConfiguredDestinationViewAction&) const = default;
    // "Show Error Details", "Add 2 Excluded URLs to DEST-1": what a log line or a failed test shows.
    std::string description() const;
};

} // namespace kl
