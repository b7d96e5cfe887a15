#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Keelson/UIComponent.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kl {

// The activity the daemon is running for a destination, as its status file reports it.
struct BackupPhase {
    enum class Activity { backup, healthCheck };
    enum class Name { starting, preparing, copying, finishing, thinning, verifying, stopping };

    Activity activity = Activity::backup;
    Name name = Name::starting;
    // 0…1; absent: no measurable progress (an indeterminate bar).
    std::optional<double> totalProgressBarFraction;
    std::optional<int64_t> bytesDone, bytesTotal, filesDone, filesTotal;
    std::optional<Date> startedAt;

    bool healthCheckInProgress() const { return activity == Activity::healthCheck; }

    // The line under the progress bar ("Backing up: 1.2 GB of 3.4 GB").
    std::string phaseDescription(UIComponent component) const;

    // The "Phase" entry of a destination's status; absent when it is not a valid phase (unknown activity or
    // name). A fraction outside 0…1 or NaN reads as absent.
    static std::optional<BackupPhase> fromStatus(const Dictionary& phase);

    bool operator==(const BackupPhase&) const = default;
    std::string description() const;
};

std::string_view backupPhaseNameString(BackupPhase::Name name);        // "Copying", as in the status file
std::string_view backupActivityString(BackupPhase::Activity activity); // "Backup", "HealthCheck"

} // namespace kl
