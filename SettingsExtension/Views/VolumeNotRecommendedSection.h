#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

#include <optional>
#include <string>

namespace kl {

class KLConfiguration;

// A warning that a destination works but is not recommended, with a link to learn more when there is one.
struct VolumeNotRecommendedSection {
    std::string title;
    std::string message;
    std::optional<URL> supportURL;

    ui::Node body(ui::Context& context) const;
    bool operator==(const VolumeNotRecommendedSection&) const = default;

    // Why a volume of this kind is not recommended: a share on the legacy network file protocol or a base
    // station's disk without SMB can only keep existing backups, and a cistern is old. None for other
    // volumes, and none at all while the configuration allows new destinations on the legacy protocol.
    static std::optional<std::string> volumeKindWarning(const VolumeViewModel& volume,
                                                        const KLConfiguration& configuration);
};

} // namespace kl
