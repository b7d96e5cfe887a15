/*
 * Turns a set of configured destinations into at most one warning, a title and a message, about a
 * disk that works but is a poor choice. Each destination is reduced to a Concern from its volume's
 * details, the collection is reduced to its gravest Concern, and that value selects the localized
 * text. The vector and the dictionary overloads share this path and differ only in how a
 * destination is taken from an element. Nothing is kept between calls, so title and message agree
 * when both are asked about the same destinations.
 */
#include "Platform/Keelson/DiskNotRecommendedStrings.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/URLAdditions.h"

namespace kl {

namespace {

// The ranking is not in the enumerator values: it comes from the order of the tests and the early
// return in the functions below. A new enumerator needs a place there and a case in messageFor.
enum class Concern { none, quoin, cistern };

// A cistern outweighs the legacy protocol: it is the older and weaker of the two.
Concern concernOf(const DestinationViewModel& destination) {
    const auto& volume = destination.volumeViewModel;
    // Without a mounted volume there is nothing to judge by, so a disconnected destination gives
    // no warning until its volume is back.
    if (!volume)
        return Concern::none;
    // When this info is present it decides alone, and networkInfo is not looked at.
    if (volume->brindleDiskInfo) {
        const auto flags = volume->brindleDiskInfo->brindleDiskFlags;
        // Tested before SMB, so a cistern is reported as one whether or not it supports SMB.
        if (flags.contains(BrindleDiskFlags::isCistern))
            return Concern::cistern;
        return flags.contains(BrindleDiskFlags::supportsSMB) ? Concern::none : Concern::quoin;
    }
    // Reached only without brindleDiskInfo: here the address used for remounting shows the
    // protocol.
    if (volume->networkInfo && kl_isQuoin(volume->networkInfo->urlForRemounting))
        return Concern::quoin;
    return Concern::none;
}

// Over the destinations in place (a list of a thousand is not copied on each render of the screen).
template <class Destinations, class DestinationOf>
Concern concernOf(const Destinations& destinations, DestinationOf destinationOf) {
    Concern worst = Concern::none;
    for (const auto& element : destinations) {
        const Concern concern = concernOf(destinationOf(element));
        // Nothing outranks a cistern, so the scan can stop. A quoin is only remembered, since a
        // cistern may follow: none, quoin, cistern gives cistern, while quoin, none gives quoin.
        // An empty collection gives none.
        if (concern == Concern::cistern)
            return concern;
        if (concern == Concern::quoin)
            worst = concern;
    }
    return worst;
}

} // namespace

std::string DiskNotRecommendedStrings::oneDiskNotRecommendedTitle() {
    return KLLocalizedString("This backup disk is not recommended", "Title of the not-recommended warning");
}

std::string DiskNotRecommendedStrings::quoinNetworkDiskNotRecommended() {
    return KLLocalizedString("This disk is shared with an old network protocol that will not be supported in "
                             "future. Choose a disk shared over SMB.",
                             "Not-recommended warning for a disk on the legacy network protocol");
}

std::string DiskNotRecommendedStrings::cisternNotRecommended() {
    return KLLocalizedString("This base station is too old to keep backups safe. Choose another backup disk.",
                             "Not-recommended warning for a disk of an old base station");
}

URL DiskNotRecommendedStrings::supportURL() {
    // The parse result is dereferenced unchecked, so the literal must remain one that parses.
    return *URL::parse("https://keelson.org/help/backup-disks");
}

namespace {

Concern concernOf(const std::vector<DestinationViewModel>& destinations) {
    // The explicit reference return type matters: with a deduced one the lambda would copy each
    // view model.
    return concernOf(
        destinations,
        [](const DestinationViewModel& destination) -> const DestinationViewModel& { return destination; });
}

Concern concernOf(const SortedDictionary<std::string, DestinationViewModel>& destinations) {
    return concernOf(destinations,
                     [](const auto& entry) -> const DestinationViewModel& { return entry.second; });
}

std::optional<std::string> titleFor(Concern concern) {
    if (concern == Concern::none)
        return std::nullopt;
    return DiskNotRecommendedStrings::oneDiskNotRecommendedTitle();
}

std::optional<std::string> messageFor(Concern concern) {
    switch (concern) {
    case Concern::none:
        return std::nullopt;
    case Concern::quoin:
        return DiskNotRecommendedStrings::quoinNetworkDiskNotRecommended();
    case Concern::cistern:
        return DiskNotRecommendedStrings::cisternNotRecommended();
    }
    // Reached only by a value outside the enumerators; having no default lets compilers warn about
    // an unhandled one.
    return std::nullopt;
}

} // namespace

std::optional<std::string>
DiskNotRecommendedStrings::notRecommendedTitle(const std::vector<DestinationViewModel>& destinations) {
    return titleFor(concernOf(destinations));
}

std::optional<std::string>
DiskNotRecommendedStrings::notRecommendedMessage(const std::vector<DestinationViewModel>& destinations) {
    return messageFor(concernOf(destinations));
}

std::optional<std::string> DiskNotRecommendedStrings::notRecommendedTitle(
    const SortedDictionary<std::string, DestinationViewModel>& destinations) {
    return titleFor(concernOf(destinations));
}

std::optional<std::string> DiskNotRecommendedStrings::notRecommendedMessage(
    const SortedDictionary<std::string, DestinationViewModel>& destinations) {
    return messageFor(concernOf(destinations));
}

} // namespace kl
