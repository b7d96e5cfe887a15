/*
 * Hands the panel's settings to a window to show as a sheet, and packs the callback's response and
 * URLs into one Result for tasks that wait on it.
 */
#include "Platform/UI/HostOpenPanel.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Runtime/Continuation.h"

namespace kl::ui {

std::string HostOpenPanel::effectivePrompt() const {
    return prompt.empty() ? KLLocalizedString("Open", "Default confirm button of the open panel") : prompt;
}

void HostOpenPanel::beginSheetModal(Window& window,
                                    std::function<void(ModalResponse, std::vector<URL>)> completion) const {
    window.beginOpenPanelSheet(*this, std::move(completion));
}

Task<HostOpenPanel::Result> HostOpenPanel::runSheetModal(std::shared_ptr<Window> window) const {
    return runOpenPanelSheet(*this, std::move(window));
}

// Taking the panel and the window by value keeps both alive in the coroutine frame until the sheet
// is answered; the lambda below only refers to them.
Task<HostOpenPanel::Result> runOpenPanelSheet(HostOpenPanel panel, std::shared_ptr<Window> window) {
    if (!window)
        co_return HostOpenPanel::Result{kModalResponseAbort, {}};
    co_return co_await withContinuation<HostOpenPanel::Result>(
        "HostOpenPanel.runSheetModal", [&panel, &window](Continuation<HostOpenPanel::Result> continuation) {
            panel.beginSheetModal(*window, [continuation](ModalResponse response, std::vector<URL> urls) {
                // A continuation resumes with a single value, so the response and the URLs travel
                // together.
                continuation.resume(HostOpenPanel::Result{response, std::move(urls)});
            });
        });
}

} // namespace kl::ui
