#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kl {

inline constexpr char kWorkspaceErrorDomain[] = "KLWorkspaceErrorDomain";

enum class WorkspaceErrorCode : int64_t {
    OpenFailed = 1,          // the desktop's opener could not be started or reported a failure
    ApplicationNotFound = 2, // no such application is installed
    InvalidApplication = 3,  // its desktop entry is damaged, hidden, or starts nothing
    LaunchFailed = 4,        // the application's program could not be started
};

struct WorkspaceOpenConfiguration {
    // Documents or URLs handed to the application (its %f %F %u %U arguments).
    std::vector<URL> urls;
};

// The desktop: open a URL with whatever handles its scheme, find an installed application by its
// identifier and start it.
class Workspace {
public:
    // Called once with no error on success; on the shared pool.
    using Completion = std::function<void(std::optional<Error> error)>;

    virtual ~Workspace() = default;

    // Hands the URL to the desktop's handler. False when it could not even be handed over; the completion,
    // if any, hears how the handler ended.
    virtual bool openURL(const URL& url, Completion completion = nullptr) = 0;
    // The installed application with this identifier (its desktop file id without ".desktop"), as the file
    // URL of its desktop entry; nullopt when none is installed.
    virtual std::optional<URL> URLForApplicationWithBundleIdentifier(std::string_view identifier) = 0;
    // Starts the application; the completion hears whether it started.
    virtual void openApplicationAtURL(const URL& application, const WorkspaceOpenConfiguration& configuration,
                                      Completion completion) = 0;

    // The workspace of this process: the one installed, else the desktop's.
    static std::shared_ptr<Workspace> shared();
    // Installs another one (tests); nullptr restores the desktop's.
    static void setShared(std::shared_ptr<Workspace> workspace);
};

Error workspaceError(WorkspaceErrorCode code, std::string description);

} // namespace kl
