#pragma once

#include "Platform/UI/Backend.h"
#include "Platform/UI/ViewHost.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace kl::ui {

// The Qt Widgets back end: shows one root view in a window of real widgets. Widgets are kept by node
// identity across renders (so focus, caret and scroll position stay) and only what a render flagged as
// changed is touched. Sheets and alerts (the toolkit's and the window toolkit's) hang from the top of the
// window's content, centred, inside the window: what is behind them is dimmed and takes neither clicks
// nor keys, and Tab stays on them. Open panels and pending authorization prompts are dialogs of their own,
// modal to the window. While a screen exists, text is measured by Qt.
//
// Needs a QtApplication (the main actor on Qt's event loop). Use on the GUI thread only.
class QtScreen final : public Backend {
public:
    explicit QtScreen(std::string title = {});
    ~QtScreen() override;
    QtScreen(const QtScreen&) = delete;
    QtScreen& operator=(const QtScreen&) = delete;

    // Renders the view into the window and shows the window.
    template <ViewValue V>
    void show(V root) {
        _host->setRoot(std::move(root));
        showWindow();
    }
    void showWindow();
    void resize(int width, int height);
    // Keeps the window's size in `file` (an INI file) from one run to the next: the size saved there is
    // taken now, within the screen's available area and never below the window's minimum; the size the
    // window has when the screen goes is written back. A missing or damaged file leaves the size as it is.
    void rememberSize(const std::string& file);
    void setTitle(const std::string& title);

    ViewHost& host() { return *_host; }
    const Screen& screen() const { return _host->screen(); }
    std::shared_ptr<Window> window() const;

    // Runs the main actor and Qt's posted events until both are quiet (tests, screenshots). Not from a
    // main-actor job or inside Qt's event loop.
    void waitUntilIdle();
    // Shows and withdraws prompt dialogs for PromptRegistry's pending prompts. Runs on every render and
    // whenever the registry says that a prompt came or went (through Qt's event loop).
    void syncPrompts();

    // Saves a PNG of the window with its sheets, alerts, panels and prompts over it, bottom to top. False
    // with the reason in `error` when the image cannot be written; no partial file is left.
    bool saveScreenshot(const std::string& path, std::string* error = nullptr);

    // Where a help button's anchor goes; by default it is logged.
    void setHelpHandler(std::function<void(const std::string& anchor)> handler);

    // For tests: the window, a layer's top-level widget (the window, a sheet's dialog, an alert's message
    // box), the widget that shows a node, the control inside it (a toggle's check box, a field's line edit),
    // the node a widget shows, and the window toolkit's modal widgets and prompt dialogs, bottom to top.
    QWidget* windowWidget() const;
    QWidget* layerWidget(NodeId layer) const;
    QWidget* widgetFor(NodeId node) const;
    QWidget* controlFor(NodeId node) const;
    NodeId nodeFor(const QWidget* widget) const;
    std::vector<QWidget*> modalWidgets() const;
    // The context menu opened last, while it is open.
    QWidget* openContextMenu() const;
    std::size_t widgetCount() const;

    // Back end.
    void present(const Screen& screen) override;
    std::shared_ptr<Window> windowForLayer(NodeId layer) override;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
    std::unique_ptr<ViewHost> _host; // last: it goes first, cancelling its tasks while the windows exist
};

} // namespace kl::ui
