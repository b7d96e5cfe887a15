#pragma once

#include "Platform/Foundation/URL.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kl::ui {

class HostAlert;
class HostOpenPanel;

// The result of a modal run: an alert answers 1000 + the index of the pressed button; an open panel OK,
// Cancel, or one of the ends of an interrupted modal run.
using ModalResponse = long;
inline constexpr ModalResponse kModalResponseOK = 1;
inline constexpr ModalResponse kModalResponseCancel = 0;
inline constexpr ModalResponse kModalResponseStop = -1000;
inline constexpr ModalResponse kModalResponseAbort = -1001;
inline constexpr ModalResponse kModalResponseContinue = -1002;
inline constexpr ModalResponse kAlertFirstButtonReturn = 1000;
inline constexpr ModalResponse kAlertSecondButtonReturn = 1001;
inline constexpr ModalResponse kAlertThirdButtonReturn = 1002;

// A window of the window toolkit: the one that hosts a view tree, or a sheet window attached to another.
// Modal sheets run on a window without blocking: the completion is called once, on the main actor, when
// the user answers. A window that goes away first drops the completion uncalled.
class Window {
public:
    virtual ~Window() = default;

    // Unique among the process's open windows; what administrator prompts attach to.
    virtual int number() const = 0;
    // The sheet shown on this window (the topmost when sheets stack), or null.
    virtual std::shared_ptr<Window> attachedSheet() const = 0;

    virtual void beginAlertSheet(const HostAlert& alert, std::function<void(ModalResponse)> completion) = 0;
    // On OK the completion gets the chosen URLs, in the panel's order; otherwise none.
    virtual void beginOpenPanelSheet(const HostOpenPanel& panel,
                                     std::function<void(ModalResponse, std::vector<URL>)> completion) = 0;
};

// One sequence for every layer a screen stacks (sheets, alerts, panels), so that back ends and dumps put
// declarative sheets and window-toolkit modals in the order they appeared.
std::uint64_t nextPresentationOrder() noexcept;

} // namespace kl::ui
