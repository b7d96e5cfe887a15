#pragma once

#include "Platform/Runtime/Task.h"
#include "Platform/UI/Window.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kl::ui {

// The window toolkit's panel for choosing files and folders, run as a sheet on a window.
class HostOpenPanel {
public:
    bool allowsMultipleSelection = false;
    bool canChooseDirectories = false;
    bool canChooseFiles = true;
    bool resolvesAliases = true; // symbolic links are chosen as their targets
    std::string prompt;          // the confirm button's title; "" = "Open"
    // Whether an item can be chosen (the panel delegate); null = every item.
    std::function<bool(const URL&)> shouldEnableURL;

    std::string effectivePrompt() const;
    bool isEnabled(const URL& url) const { return !shouldEnableURL || shouldEnableURL(url); }

    // Answers OK (1) with the chosen URLs, Cancel (0), or Stop, Abort or Continue (-1000, -1001, -1002).
    void beginSheetModal(Window& window,
                         std::function<void(ModalResponse, std::vector<URL>)> completion) const;

    struct Result {
        ModalResponse response = kModalResponseCancel;
        std::vector<URL> urls;
    };
    // The same for a task (runOpenPanelSheet with a copy of this panel).
    Task<Result> runSheetModal(std::shared_ptr<Window> window) const;
};

// Runs `panel` as a sheet on `window`: its result, Abort (-1001) without a window; throws
// CancellationError when the window goes away unanswered.
Task<HostOpenPanel::Result> runOpenPanelSheet(HostOpenPanel panel, std::shared_ptr<Window> window);

} // namespace kl::ui
