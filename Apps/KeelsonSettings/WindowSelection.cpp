/*
 * Keeps the pane selected exactly while its window is visible and not minimized, by watching the
 * window's events.
 */
#include "Apps/KeelsonSettings/WindowSelection.h"

#include <QEvent>
#include <QWidget>

namespace kl::settingsapp {

WindowSelection::WindowSelection(QWidget* window, std::shared_ptr<PaneHost> host)
    : _window(window)
    , _host(std::move(host)) {
    // The window may already be shown, in which case no Show event would follow, so the state is
    // also read once here.
    _window->installEventFilter(this);
    update();
}

WindowSelection::~WindowSelection() {
    _window->removeEventFilter(this);
}

bool WindowSelection::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            update();
            break;
        default:
            break;
        }
    }
    // The event is only observed, so the window still handles it.
    return QObject::eventFilter(watched, event);
}

void WindowSelection::update() {
    if (_window->isVisible() && !_window->isMinimized())
        _host->select();
    else
        _host->unselect();
}

} // namespace kl::settingsapp
