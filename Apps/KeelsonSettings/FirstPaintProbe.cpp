#include "Apps/KeelsonSettings/FirstPaintProbe.h"

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ctime>
#include <string>
#include <unistd.h>

namespace kl::settingsapp {

namespace {

// Watches the paint events of the window's widgets. A widget paints before its backing store reaches the
// screen, so the time is taken in a zero timer after the paint: once the whole frame has been flushed.
class FirstPaintProbe final : public QObject {
public:
    FirstPaintProbe(QWidget* window, std::function<bool()> ready, int fd)
        : QObject(window)
        , _window(window)
        , _ready(std::move(ready))
        , _fd(fd) {
        QApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Paint || _reported || !object->isWidgetType())
            return false;
        if (static_cast<QWidget*>(object)->window() != _window || !_ready())
            return false;
        _reported = true;
        QApplication::instance()->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { _report(); });
        return false;
    }

private:
    void _report() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::string line = "first-paint " +
                                 std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL +
                                                now.tv_nsec) +
                                 "\n";
        for (size_t done = 0; done < line.size();) {
            const ssize_t written = ::write(_fd, line.data() + done, line.size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += static_cast<size_t>(written);
        }
        ::close(_fd);
    }

    QWidget* _window;
    std::function<bool()> _ready;
    int _fd;
    bool _reported = false;
};

} // namespace

void installFirstPaintProbe(QWidget* window, std::function<bool()> ready) {
    const char* value = std::getenv("KL_FIRST_PAINT_FD");
    if (window == nullptr || value == nullptr || *value == 0)
        return;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    // Only a descriptor the measuring process handed over: never standard input, output or error.
    if (*end != 0 || fd <= STDERR_FILENO || fd > 1'000'000)
        return;
    // Not inherited by anything the window starts.
    ::unsetenv("KL_FIRST_PAINT_FD");
    if (::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0)
        return;
    new FirstPaintProbe(window, std::move(ready), static_cast<int>(fd));
}

} // namespace kl::settingsapp
