#pragma once

#include <optional>
#include <string_view>

namespace kl {

// The pane's operations on the desktop workspace (Workspace::shared()).
struct HostWorkspace {
    // The desktop file id of the base station's configuration utility.
    static constexpr std::string_view kBrindleUtilityBundleIdentifier = "org.keelson.BrindleUtility";
    // The utility's own scheme; its query names the base station to show.
    static constexpr std::string_view kBrindleUtilityURLPrefix = "brindleupdate://update?macaddr=";

    // Opens the base station's utility, pointed at the base station with this hardware address when there
    // is one. Nothing comes back: a missing utility or a failed start is only logged.
    static void launchBrindleUtilityForMACAddress(std::optional<std::string_view> macAddress);
};

} // namespace kl
