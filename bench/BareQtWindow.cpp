// The floor for start-up: a bare Qt Widgets window that paints one label. StartupBench starts it like
// keelson-settings and takes the same first-paint line from it (KL_FIRST_PAINT_FD).
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

class FirstPaint final : public QObject {
public:
    FirstPaint(QWidget* window, int fd)
        : _window(window)
        , _fd(fd) {}

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint && !_reported && object->isWidgetType() &&
            static_cast<QWidget*>(object)->window() == _window) {
            _reported = true;
            // After the frame has been flushed, as keelson-settings does.
            QTimer::singleShot(0, this, [this] { report(); });
        }
        return false;
    }

private:
    void report() const {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::string line =
            "first-paint " +
            std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) + "\n";
        [[maybe_unused]] const auto written = ::write(_fd, line.data(), line.size());
        ::close(_fd);
    }

    QWidget* _window;
    int _fd;
    bool _reported = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel label(QStringLiteral("Hello"));
    label.resize(760, 620);
    const char* fd = std::getenv("KL_FIRST_PAINT_FD");
    FirstPaint probe(&label, fd ? std::atoi(fd) : -1);
    if (fd)
        application.installEventFilter(&probe);
    label.show();
    return QApplication::exec();
}
