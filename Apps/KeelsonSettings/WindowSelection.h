#pragma once

#include "Apps/KeelsonSettings/PaneHost.h"

#include <QObject>
#include <memory>

class QWidget;

namespace kl::settingsapp {

// The host window's selection of the pane: it is left while the window is hidden or minimized and selected
// again when the window comes back. Lives no longer than the window.
class WindowSelection final : public QObject {
public:
    WindowSelection(QWidget* window, std::shared_ptr<PaneHost> host);
    ~WindowSelection() override;
    WindowSelection(const WindowSelection&) = delete;
    WindowSelection& operator=(const WindowSelection&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();

    QWidget* _window;
    std::shared_ptr<PaneHost> _host;
};

} // namespace kl::settingsapp
