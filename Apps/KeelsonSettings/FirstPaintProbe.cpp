#include "Apps/KeelsonSettings/FirstPaintProbe.h"

#include "Platform/Runtime/MainActor.h"
#include "Platform/UI/ViewHost.h"
#include "SettingsExtension/Extension/KLSettingsExtensionMain.h"
#include "SettingsExtension/Extension/SettingsPaneController.h"

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace kl::settingsapp {

namespace {

// The first paint that shows the snapshot. A snapshot may arrive before the window is first exposed (that
// paint shows it) or after (the render it causes is painted), and a render may change nothing on screen. A
// widget paints before its backing store reaches the screen, so the time is taken in a zero timer after it.
class FirstPaintProbe final : public QObject {
public:
    FirstPaintProbe(QWidget* window, std::shared_ptr<SettingsPaneController> controller, ui::ViewHost& host,
                    int fd)
        : QObject(window)
        , _window(window)
        , _controller(std::move(controller))
        , _host(host)
        , _fd(fd) {
        QApplication::instance()->installEventFilter(this);
        // The view subscribed first, so its render is queued on the main actor before this check.
        QPointer<FirstPaintProbe> self(this);
        _subscription = _controller->objectWillChange().subscribe([self] {
            MainActor::shared().enqueue(Job([self] {
                if (self)
                    self->_check();
            }));
        });
        _check();
    }
    ~FirstPaintProbe() override {
        if (_fd >= 0)
            ::close(_fd);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Paint || !object->isWidgetType() ||
            static_cast<QWidget*>(object)->window() != _window)
            return false;
        _painted = true;
        if (_rendered())
            _scheduleReport();
        return false;
    }

private:
    bool _rendered() const { return _controller->integratedViewModel() && !_host.isRenderScheduled(); }

    void _check() {
        if (!_painted || !_rendered())
            return; // else the first exposure's paint shows it
        // Paint what the render changed now rather than at Qt's next turn; a render that changed nothing
        // on screen leaves nothing to paint.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        _scheduleReport();
    }

    void _scheduleReport() {
        if (_scheduled)
            return;
        _scheduled = true;
        QApplication::instance()->removeEventFilter(this);
        _subscription.reset();
        QTimer::singleShot(0, this, [this] { _report(); });
    }

    void _report() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::string line =
            "first-paint " +
            std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) + "\n";
        for (size_t done = 0; done < line.size();) {
            const ssize_t written = ::write(_fd, line.data() + done, line.size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += static_cast<size_t>(written);
        }
        ::close(_fd);
        _fd = -1;
    }

    QWidget* _window;
    std::shared_ptr<SettingsPaneController> _controller;
    ui::ViewHost& _host;
    int _fd;
    std::unique_ptr<ObjectWillChangePublisher::Subscription> _subscription;
    bool _painted = false;
    bool _scheduled = false;
};

} // namespace

void installFirstPaintProbe(QWidget* window, const SettingsViewScene& scene, ui::ViewHost& host) {
    const char* value = std::getenv("KL_FIRST_PAINT_FD");
    if (value == nullptr || *value == 0)
        return;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    // Only a descriptor the measuring process handed over: never standard input, output or error.
    if (*end != 0 || fd <= STDERR_FILENO || fd > 1'000'000)
        return;
    // Not inherited by anything the window starts.
    ::unsetenv("KL_FIRST_PAINT_FD");
    auto controller = std::dynamic_pointer_cast<SettingsPaneController>(scene.settingsProtocolObject);
    if (window == nullptr || !controller || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0)
        return;
    new FirstPaintProbe(window, std::move(controller), host, static_cast<int>(fd));
}

} // namespace kl::settingsapp
