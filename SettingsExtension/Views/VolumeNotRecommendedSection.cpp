/*
 * Draws a warning about a destination and, separately, decides which volumes call for one.
 * volumeKindWarning() maps a volume and the configuration to a message or to nothing; body() does
 * not call it and shows the title and message it was given, so both must be set before rendering.
 */
#include "SettingsExtension/Views/VolumeNotRecommendedSection.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/DiskNotRecommendedStrings.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/URLAdditions.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/Workspace/Workspace.h"
#include "Platform/UI/Nodes.h"

namespace kl {

using namespace ui;

Node VolumeNotRecommendedSection::body(Context&) const {
    Node learnMore = Empty();
    if (supportURL) {
        // Both closures hold their own copy of the URL, so neither refers back to this section
        // when it runs.
        learnMore = Button(KLLocalizedString("Learn More…", "Link to support document"), [url = *supportURL] {
            Workspace::shared()->openURL(url, [url](std::optional<Error> error) {
                if (error)
                    KLLog::error("VolumeNotRecommendedSection",
                                 "Failed to open " + url.description() + ", error: " + error->description());
            });
        });
    }
    return Section(HStack(LabelLines(Empty(), HStack(SystemImage("dialog-warning").multicolor(), Text(title)),
                                     Text(message)),
                          Spacer(), std::move(learnMore))
                       .alignment(Alignment::firstTextBaseline));
}

std::optional<std::string>
VolumeNotRecommendedSection::volumeKindWarning(const VolumeViewModel& volume,
                                               const KLConfiguration& configuration) {
    // An unset key reads as false, which keeps the warnings on. Tested before the kind, a true
    // value silences the cistern message too.
    if (configuration.boolForKey(KLEnableNewQuoinDestinationsKey, false))
        return std::nullopt;
    switch (volume.kind) {
    case VolumeViewModel::Case::network:
        if (volume.networkInfo && kl_isQuoin(volume.networkInfo->urlForRemounting))
            return DiskNotRecommendedStrings::quoinNetworkDiskNotRecommended();
        return std::nullopt;
    case VolumeViewModel::Case::brindleDisk:
    // Judged by its disk flags alone; networkInfo is not consulted here.
    case VolumeViewModel::Case::networkAndBrindleDisk: {
        if (!volume.brindleDiskInfo)
            return std::nullopt;
        const BrindleDiskFlags flags = volume.brindleDiskInfo->brindleDiskFlags;
        // This test must precede the SMB one: a cistern that also supports SMB would otherwise get
        // no warning.
        if (flags.contains(BrindleDiskFlags::isCistern))
            return DiskNotRecommendedStrings::cisternNotRecommended();
        if (flags.contains(BrindleDiskFlags::supportsSMB))
            return std::nullopt;
        return DiskNotRecommendedStrings::quoinNetworkDiskNotRecommended();
    }
    case VolumeViewModel::Case::local:
        return std::nullopt;
    }
    // Reached only when kind matches none of the cases, since each of them returns.
    return std::nullopt;
}

} // namespace kl
