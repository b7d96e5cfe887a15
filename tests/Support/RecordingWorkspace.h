#pragma once

// Header-only: TestSupport links only the log layer, so the programs that use this fake link
// PlatformServicesWorkspace themselves.

#include "Platform/Services/Workspace/Workspace.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kl::test {

// A workspace that opens nothing and remembers what it was asked, in order, so that tests assert on the
// conversation. Applications are "installed" by the test; completions run at once, on the caller's thread.
class RecordingWorkspace final : public Workspace {
public:
    bool openURL(const URL& url, Completion completion = nullptr) override {
        {
            std::lock_guard lock(_mutex);
            _calls.push_back("openURL " + url.absoluteString());
            _openedURLs.push_back(url);
        }
        if (completion)
            completion(_openURLError);
        return !_openURLError;
    }
    std::optional<URL> URLForApplicationWithBundleIdentifier(std::string_view identifier) override {
        std::lock_guard lock(_mutex);
        _calls.push_back("find " + std::string(identifier));
        const auto found = _installed.find(std::string(identifier));
        if (found == _installed.end())
            return std::nullopt;
        return found->second;
    }
    void openApplicationAtURL(const URL& application, const WorkspaceOpenConfiguration&,
                              Completion completion) override {
        {
            std::lock_guard lock(_mutex);
            _calls.push_back("openApplication " + application.absoluteString());
            _openedApplications.push_back(application);
        }
        if (completion)
            completion(_openApplicationError);
    }

    void install(const std::string& identifier, const URL& location) {
        std::lock_guard lock(_mutex);
        _installed.insert_or_assign(identifier, location);
    }
    void failOpeningURLs(std::optional<Error> error) { _openURLError = std::move(error); }
    void failOpeningApplications(std::optional<Error> error) { _openApplicationError = std::move(error); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    std::vector<URL> openedURLs() const {
        std::lock_guard lock(_mutex);
        return _openedURLs;
    }
    std::vector<URL> openedApplications() const {
        std::lock_guard lock(_mutex);
        return _openedApplications;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _calls;
    std::vector<URL> _openedURLs;
    std::vector<URL> _openedApplications;
    std::map<std::string, URL> _installed;
    std::optional<Error> _openURLError;
    std::optional<Error> _openApplicationError;
};

} // namespace kl::test
