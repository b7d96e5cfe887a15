/*
 * Keeps the one workspace shared by the process behind a mutex and creates the desktop one on
 * first use.
 */
#include "Platform/Services/Workspace/Workspace.h"

#include "Platform/Services/Workspace/DesktopWorkspace.h"

#include <mutex>

namespace kl {

namespace {

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Workspace>& installed() {
    static std::shared_ptr<Workspace> workspace;
    return workspace;
}

} // namespace

// Callers get shared ownership, so a workspace replaced by setShared() lives on until its last
// user lets go. After setShared(nullptr) the next call creates a new one.
std::shared_ptr<Workspace> Workspace::shared() {
    std::lock_guard lock(sharedMutex());
    if (!installed())
        installed() = std::make_shared<DesktopWorkspace>();
    return installed();
}

void Workspace::setShared(std::shared_ptr<Workspace> workspace) {
    std::lock_guard lock(sharedMutex());
    installed() = std::move(workspace);
}

Error workspaceError(WorkspaceErrorCode code, std::string description) {
    return Error(kWorkspaceErrorDomain, code, Dictionary{{kLocalizedDescriptionKey, std::move(description)}});
}

} // namespace kl
