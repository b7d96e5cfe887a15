#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Runtime/Task.h"
#include "Platform/UI/Window.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::ui {

enum class AlertStyle : unsigned { warning = 0, informational = 1, critical = 2 };

struct AlertButton {
    std::string title;
    // nullopt: the toolkit's rule (Return for the first button, Escape for one titled "Cancel");
    // "" for none; otherwise the key: "\r" for Return, "\x1b" for Escape, or a character.
    std::optional<std::string> keyEquivalent;
    bool destructive = false;
};

// The window toolkit's alert: a message, informative text and buttons, run as a sheet on a window.
class HostAlert {
public:
    std::string messageText;
    std::string informativeText;
    std::vector<AlertButton> buttons; // none: one "OK" is shown
    AlertStyle style = AlertStyle::warning;
    std::string iconName; // freedesktop icon name; "" = the style's icon; "application" = the app icon

    // The standard alert for an error: its description, its recovery suggestion, and its recovery options
    // as buttons (or the single default "OK").
    static HostAlert forError(const Error& error);

    AlertButton& addButton(std::string title);

    // The buttons as shown: the default "OK" when none were added.
    std::vector<AlertButton> effectiveButtons() const;
    // The key equivalent a button answers to, after the toolkit's rule; "" for none.
    std::string effectiveKeyEquivalent(std::size_t index) const;

    // Runs the alert as a sheet on `window` and answers with the response (1000 + button index).
    void beginSheetModal(Window& window, std::function<void(ModalResponse)> completion) const;
    // The same for a task (runAlertSheet with a copy of this alert).
    Task<ModalResponse> runSheetModal(std::shared_ptr<Window> window) const;

    // Button titles as a list of quoted strings: ["OK", "Cancel"].
    std::string buttonTitlesDescription() const;
};

// Runs `alert` as a sheet on `window`: its response, Abort (-1001) without a window; throws
// CancellationError when the window goes away unanswered.
Task<ModalResponse> runAlertSheet(HostAlert alert, std::shared_ptr<Window> window);

// A printable name for a key equivalent: "Return", "Escape", "" or the character.
std::string keyEquivalentName(const std::string& keyEquivalent);

} // namespace kl::ui
