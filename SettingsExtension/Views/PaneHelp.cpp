/*
 * Finds the help page on disk, hands its file URL to the workspace, and turns a failure into an
 * error the user can read. The folders are tried in order, the first one with an index.html wins,
 * and the anchor becomes the URL's fragment. A missing page and a page that would not open take
 * the same failure path, told apart by whether a page is passed along. Nothing is cached, so a
 * call looks at the environment and the disk afresh.
 */
#include "SettingsExtension/Views/PaneHelp.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/Workspace/Workspace.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace kl {

namespace {

std::filesystem::path programDirectory() {
    std::error_code error;
    // The link names the running binary itself, so the result does not depend on the working
    // directory. A failed read gives an empty path, which searchPath() leaves out.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

bool isAnchorCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

} // namespace

std::vector<std::filesystem::path> PaneHelp::searchPath() {
    std::vector<std::filesystem::path> folders;
    // A variable set to nothing counts as unset: an empty folder would turn the page into a
    // relative index.html in the working directory.
    if (const char* variable = std::getenv("KL_HELP_DIR"); variable != nullptr && *variable != '\0')
        folders.emplace_back(variable);
    // A program in /opt/keelson/bin looks in /opt/keelson/share/keelson-settings/help.
    if (const auto beside = programDirectory(); !beside.empty())
        folders.push_back((beside.parent_path() / "share" / "keelson-settings" / "help").lexically_normal());
#ifdef KL_HELP_SOURCE_DIR
    folders.emplace_back(KL_HELP_SOURCE_DIR);
#endif
#ifdef KL_HELP_INSTALL_DIR
    folders.emplace_back(KL_HELP_INSTALL_DIR);
#endif
    folders.emplace_back("/usr/local/share/keelson-settings/help");
    folders.emplace_back("/usr/share/keelson-settings/help");
    return folders;
}

std::optional<URL> PaneHelp::helpURL(std::string_view anchor) {
    return helpURL(anchor, searchPath());
}

std::optional<URL> PaneHelp::helpURL(std::string_view anchor,
                                     const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        const auto page = folder / "index.html";
        std::error_code error;
        // With the error code a missing or unreadable folder is passed over instead of throwing.
        if (!std::filesystem::is_regular_file(page, error))
            continue;
        // KL_HELP_DIR may be relative, while a file URL needs an absolute path.
        URL url = URL::fileURL(std::filesystem::absolute(page, error).lexically_normal().string());
        // Anchors are ours; anything else would change what the URL names, so it is left out.
        bool plain = !anchor.empty();
        // One unfit character drops the whole anchor: "a#b" opens the page without a fragment.
        for (char c : anchor)
            plain = plain && isAnchorCharacter(c);
        if (!plain)
            return url;
        return URL::parse(url.absoluteString() + "#" + std::string(anchor)).value_or(url);
    }
    return std::nullopt;
}

Error PaneHelp::openFailedError(const std::optional<URL>& page) {
    const std::string suggestion =
        page ? stringWithFormat(
                   KLLocalizedString("No web browser could be started to show it. You can open “%@” "
                                     "in a web browser yourself.",
                                     "Alert text when no browser could show the help page"),
                   page->path())
             : KLLocalizedString("The help page is not installed with this copy of Keelson.",
                                 "Alert text when the help page is missing");
    return Error(kWorkspaceErrorDomain, WorkspaceErrorCode::OpenFailed,
                 Dictionary{{kLocalizedDescriptionKey,
                             KLLocalizedString("The help page can’t be opened.",
                                               "Alert title when the help page cannot be shown")},
                            {kLocalizedRecoverySuggestionKey, suggestion}});
}

void PaneHelp::open(std::string_view anchor, Workspace& workspace, std::function<void(const Error&)> failed) {
    // The user hears of it in the window, not only in the log.
    auto tell = [failed](std::optional<URL> page) {
        // The error is built before the hop and travels in the job by value, as this call may have
        // returned by the time it runs.
        if (failed)
            MainActor::shared().enqueue(Job([failed, error = openFailedError(page)] { failed(error); }));
    };
    const auto url = helpURL(anchor);
    if (!url) {
        KLLog::error("PaneHelp", "Couldn't find the help page");
        tell(std::nullopt);
        return;
    }
    // The log gets the URL with its fragment; the user's text gets only the path. The completion
    // holds copies of both, so it does not lean on this call's locals.
    const std::string shown = url->description();
    // The completion hears every failure, a handler that could not be started included.
    workspace.openURL(*url, [shown, tell, page = *url](std::optional<Error> error) {
        if (!error)
            return;
        KLLog::error("PaneHelp",
                     "Failed to open the help page " + shown + ", error: " + error->description());
        tell(page);
    });
}

} // namespace kl
