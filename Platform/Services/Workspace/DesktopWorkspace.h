#pragma once

#include "Platform/Foundation/Locale.h"
#include "Platform/Services/Workspace/Workspace.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kl {

// The freedesktop desktop: URLs go to xdg-open, applications are the desktop entries of the XDG data
// folders ($XDG_DATA_HOME, then $XDG_DATA_DIRS). Programs are started with an argument vector, never
// through a shell, so that nothing in a URL or a file name can become a command. Started applications get a
// session of their own and outlive this process.
//
// Injected faults (service "Workspace", the error an errno value): "openURL" and "openApplication" fail
// the next call of that operation.
class DesktopWorkspace final : public Workspace {
public:
    struct Options {
        std::vector<std::string> opener{"xdg-open"}; // the URL is appended as one more argument
        EnvironmentLookup environment = processEnvironment;
    };

    DesktopWorkspace();
    explicit DesktopWorkspace(Options options);

    bool openURL(const URL& url, Completion completion = nullptr) override;
    std::optional<URL> URLForApplicationWithBundleIdentifier(std::string_view identifier) override;
    void openApplicationAtURL(const URL& application, const WorkspaceOpenConfiguration& configuration,
                              Completion completion) override;

    // The applications folders, most wanted first.
    std::vector<std::filesystem::path> applicationFolders() const;

private:
    Options _options;
};

} // namespace kl
