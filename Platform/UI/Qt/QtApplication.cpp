#include "Platform/UI/Qt/QtApplication.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/UI/Qt/QtIcons.h"
#include "Platform/UI/Qt/QtMainActor.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QStyleFactory>
#include <QTranslator>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Kept outside kl::ui because Q_INIT_RESOURCE declares the resource's init function in the
// enclosing scope; inside a namespace the name would not link.
static void initializeResources() {
    Q_INIT_RESOURCE(PlatformUIQt);
}

namespace kl::ui {

namespace {

// A variable that is set but empty counts as no display, the same as an unset one.
bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (display != nullptr && *display != 0) || (wayland != nullptr && *wayland != 0);
}

// Whether `path` is a directory of ours that nobody else may enter. Only our own fallback is narrowed when
// its mode is wider (never a directory the user named: that could be /tmp). Read through a descriptor, so
// that a link put in its place is not followed.
bool isPrivateDirectory(const std::string& path, bool mayNarrow) {
    if (path.empty() || path.front() != '/')
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool usable = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
    if (usable && (info.st_mode & 07777) != 0700)
        usable = mayNarrow && ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return usable;
}

// Qt warns on every start when XDG_RUNTIME_DIR is missing or not private (a root shell, a container, ssh
// without a login session). The fallback is the one the base-directory rules describe and Qt itself
// uses, a private directory of the user's under the temporary folder, set up here so that the run is quiet.
void ensureRuntimeDirectory() {
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    if (given != nullptr && isPrivateDirectory(given, false))
        return;
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary != nullptr && *temporary == '/' ? temporary : "/tmp";
    std::string user = std::to_string(::geteuid());
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr)
        user = entry->pw_name;
    std::string path = base + "/runtime-" + user;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        path.clear();
    if (path.empty() || !isPrivateDirectory(path, true)) {
        // Taken by someone else: a fresh one of our own.
        std::string pattern = base + "/runtime-" + user + "-XXXXXX";
        path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    if (path.empty())
        return; // Qt says what it makes of it
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    KLLog::debug("Qt", "XDG_RUNTIME_DIR was " + std::string(given != nullptr ? given : "not set") +
                           "; using " + path);
}

// Platforms without a desktop (offscreen, minimal) name no icon theme: take the first one installed.
void chooseIconTheme() {
    const QString current = QIcon::themeName();
    if (!current.isEmpty() && current != QStringLiteral("hicolor"))
        return;
    // Names are the outer loop, so preference beats path order: Adwaita in the last search path
    // wins over breeze in the first.
    for (const QString& name :
         {QStringLiteral("Adwaita"), QStringLiteral("breeze"), QStringLiteral("hicolor")})
        for (const QString& path : QIcon::themeSearchPaths())
            if (QDir(path + QStringLiteral("/") + name).exists()) {
                QIcon::setThemeName(name);
                QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
                return;
            }
}

// Qt's messages go to our log. The offscreen platform says at every window what it cannot do (raise it,
// pass size hints on): that is no news.
void logQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string text = message.toStdString();
    if (type == QtDebugMsg || message.startsWith(QStringLiteral("This plugin does not support"))) {
        KLLog::debug("Qt", text);
        return;
    }
    if (type == QtInfoMsg || type == QtWarningMsg)
        KLLog::info("Qt", text);
    else
        KLLog::error("Qt", text);
}

} // namespace

struct QtApplication::State {
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QTranslator> qtTranslator;
    QtMessageHandler previousHandler = nullptr;
    bool installedMainActor = false;
};

void QtApplication::installQtTranslation() {
    // Qt's own texts (the file chooser's labels, standard buttons) in the language of the pane's catalogs.
    for (const std::string& language : Localization::preferredLanguages()) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(QStringLiteral("qtbase_") + QString::fromStdString(language),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(translator.get());
            _state->qtTranslator = std::move(translator);
            return;
        }
    }
}

QtApplication::QtApplication(int& argc, char** argv)
    : QtApplication(argc, argv, Options{}) {}

QtApplication::QtApplication(int& argc, char** argv, Options options)
    : _state(std::make_unique<State>()) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (options.forceOffscreen || ((platform == nullptr || *platform == 0) && !hasDisplay()))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    initializeResources();
    ensureRuntimeDirectory();
    _state->previousHandler = qInstallMessageHandler(logQtMessage);
    _state->application = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(options.applicationName));
    QApplication::setApplicationDisplayName(QString::fromStdString(options.displayName));
    QGuiApplication::setDesktopFileName(QString::fromStdString(options.desktopFileName));
    // One look on every platform, so that what tests and screenshots show is what users get.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
    QFont font(QStringLiteral("Sans Serif"));
    font.setPixelSize(13);
    QApplication::setFont(font);
    chooseIconTheme();
    QApplication::setWindowIcon(applicationIcon());
    installQtTranslation();
    if (options.installMainActor) {
        MainActor::install(std::make_shared<QtMainActor>());
        _state->installedMainActor = true;
    }
}

QtApplication::~QtApplication() {
    // The Qt actor is replaced while the application still exists, since its queue hangs on a
    // QObject. The log handler goes back last, so messages of the teardown still reach our log.
    if (_state->installedMainActor)
        MainActor::installManualQueue();
    _state->application.reset();
    qInstallMessageHandler(_state->previousHandler);
}

int QtApplication::exec() {
    return QApplication::exec();
}

void QtApplication::quit(int code) {
    QCoreApplication::exit(code);
}

bool QtApplication::isOffscreen() {
    const QString name = QGuiApplication::platformName();
    return name == QStringLiteral("offscreen") || name == QStringLiteral("minimal");
}

} // namespace kl::ui
