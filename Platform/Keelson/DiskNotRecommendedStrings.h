#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/SortedDictionary.h"

#include <optional>
#include <string>
#include <vector>

namespace kl {

// Warnings about destinations that work but are not recommended: one on the legacy network file protocol,
// one on a cistern (an old base station).
struct DiskNotRecommendedStrings {
    static std::string oneDiskNotRecommendedTitle();
    static std::string quoinNetworkDiskNotRecommended();
    static std::string cisternNotRecommended();
    // Where the help page about recommended destinations is.
    static URL supportURL();

    // Title and message for the configured destinations: both present when one of them is not recommended
    // (a cistern, or the legacy protocol), else both absent.
    static std::optional<std::string>
    notRecommendedTitle(const std::vector<DestinationViewModel>& destinations);
    static std::optional<std::string>
    notRecommendedMessage(const std::vector<DestinationViewModel>& destinations);
    static std::optional<std::string>
    notRecommendedTitle(const SortedDictionary<std::string, DestinationViewModel>& destinations);
    static std::optional<std::string>
    notRecommendedMessage(const SortedDictionary<std::string, DestinationViewModel>& destinations);
};

} // namespace kl
