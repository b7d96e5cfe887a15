#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Services/Workspace/IconService.h"

#include <optional>
#include <string>

namespace kl {

// One excluded item: from all destinations (no destinationUUID) or from one.
struct ExcludedItemViewModel {
    URL url = URL::fileURL("/", true);
    std::optional<std::string> destinationUUID;
    std::string displayName;
    std::optional<Icon> image;
    // The user excluded it and may include it again. False for what the framework always leaves out (the
    // destinations' own volumes).
    bool eligibleForBackup = true;

    bool operator==(const ExcludedItemViewModel&) const = default;
    std::string description() const;
};

// The display order: by name (case folded), then by path, then all-destinations before one destination.
bool operator<(const ExcludedItemViewModel& a, const ExcludedItemViewModel& b);

} // namespace kl
