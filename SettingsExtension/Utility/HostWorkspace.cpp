#include "SettingsExtension/Utility/HostWorkspace.h"

#include "Platform/Log/KLLogging.h"
#include "Platform/Services/Workspace/Workspace.h"

#include <string>

namespace kl {

namespace {

bool isLeftAsWritten(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == ':';
}

// A hardware address is hex digits and separators, which go into the query as they are. Anything else
// comes from a base station's or a stored destination's say-so and is percent-encoded, so that it stays
// the one value of "macaddr" instead of adding parameters or a fragment to what the utility is told.
std::string queryValue(std::string_view address) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string value;
    value.reserve(address.size());
    for (const char c : address) {
        if (isLeftAsWritten(c)) {
            value.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        value.push_back('%');
        value.push_back(kHex[byte >> 4]);
        value.push_back(kHex[byte & 0xF]);
    }
    return value;
}

} // namespace

void HostWorkspace::launchBrindleUtilityForMACAddress(std::optional<std::string_view> macAddress) {
    const std::shared_ptr<Workspace> workspace = Workspace::shared();
    if (macAddress) {
        KL_LOG_MESSAGE(2, std::nullopt, "Launching Brindle Utility with macAddress %@", *macAddress);
        const auto url = URL::parse(std::string(kBrindleUtilityURLPrefix) + queryValue(*macAddress));
        // Encoded, the text always parses; the check keeps a future change of the prefix from crashing.
        if (url)
            workspace->openURL(*url);
        return;
    }

    const auto application =
        workspace->URLForApplicationWithBundleIdentifier(kBrindleUtilityBundleIdentifier);
    if (!application) {
        KL_LOG_MESSAGE(1, std::nullopt, "Failed to find Brindle Utility.app");
        return;
    }
    workspace->openApplicationAtURL(
        *application, WorkspaceOpenConfiguration{}, [](std::optional<Error> error) {
            if (error)
                KL_LOG_MESSAGE(1, std::nullopt, "Failed to open Brindle Utility.app, error: %@", *error);
        });
}

} // namespace kl
