/*
 * Settles which buttons and keys an alert has and hands it to a window as a sheet. The stored
 * button list may stay empty: effectiveButtons supplies the default, and effectiveKeyEquivalent
 * works from that result so that its indices match what is shown. The callback form goes straight
 * to the window, and the task form wraps it in a continuation.
 */
#include "Platform/UI/HostAlert.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Runtime/Continuation.h"

namespace kl::ui {

HostAlert HostAlert::forError(const Error& error) {
    HostAlert alert;
    alert.messageText = error.localizedDescription();
    alert.informativeText = error.localizedRecoverySuggestion().value_or("");
    // Options keep their order, so the second recovery option becomes button 1 and answers with
    // 1001.
    for (std::string& option : error.localizedRecoveryOptions())
        alert.addButton(std::move(option));
    return alert;
}

AlertButton& HostAlert::addButton(std::string title) {
    buttons.push_back(AlertButton{std::move(title), std::nullopt, false});
    // The reference points into the vector, so finish setting up this button before adding
    // another: growth can move the elements and leave it dangling.
    return buttons.back();
}

std::vector<AlertButton> HostAlert::effectiveButtons() const {
    if (!buttons.empty())
        return buttons;
    return {AlertButton{KLLocalizedString("OK", "Default alert button"), std::nullopt, false}};
}

std::string HostAlert::effectiveKeyEquivalent(std::size_t index) const {
    const auto shown = effectiveButtons();
    if (index >= shown.size())
        return "";
    // A key that is set wins even when it is "", which is how a first button gives up Return.
    if (shown[index].keyEquivalent)
        return *shown[index].keyEquivalent;
    // Position is tested before title, so a Cancel button in first place gets Return, not Escape.
    if (index == 0)
        return "\r";
    if (shown[index].title == KLLocalizedString("Cancel", "Cancel button"))
        return "\x1b";
    return "";
}

void HostAlert::beginSheetModal(Window& window, std::function<void(ModalResponse)> completion) const {
    window.beginAlertSheet(*this, std::move(completion));
}

Task<ModalResponse> HostAlert::runSheetModal(std::shared_ptr<Window> window) const {
    return runAlertSheet(*this, std::move(window));
}

// Both parameters are values kept in the coroutine frame, so the references the lambda captures
// stay valid while the sheet is up.
Task<ModalResponse> runAlertSheet(HostAlert alert, std::shared_ptr<Window> window) {
    if (!window)
        co_return kModalResponseAbort;
    co_return co_await withContinuation<ModalResponse>(
        "HostAlert.runSheetModal", [&alert, &window](Continuation<ModalResponse> continuation) {
            alert.beginSheetModal(*window,
                                  [continuation](ModalResponse response) { continuation.resume(response); });
        });
}

std::string HostAlert::buttonTitlesDescription() const {
    std::string text = "[";
    bool first = true;
    for (const AlertButton& button : buttons) {
        if (!first)
            text += ", ";
        first = false;
        // Quoted as a string literal, so that a title holding a quote still reads as one title.
        text += '"';
        for (const char c : button.title) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "]";
}

std::string keyEquivalentName(const std::string& keyEquivalent) {
    if (keyEquivalent == "\r")
        return "Return";
    if (keyEquivalent == "\x1b")
        return "Escape";
    return keyEquivalent;
}

} // namespace kl::ui
