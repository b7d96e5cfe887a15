#include "Platform/UI/Qt/QtIcons.h"

#include <QApplication>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <algorithm>
#include <memory>

namespace kl::ui {

namespace {

// A bundled SVG drawn at each size it is asked for, when it is first asked for, rather than scaled from
// a few sizes made up front: small sizes stay sharp without the SVG icon plugin, and an icon costs only
// the sizes that are shown (making eight sizes of every icon at start-up cost time and memory).
class BundledSVGEngine final : public QIconEngine {
public:
    explicit BundledSVGEngine(QString resource)
        : _resource(std::move(resource)) {}

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return side > 0 ? QSize(side, side) : QSize();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        const QSize actual = actualSize(size, mode, state);
        if (actual.isEmpty())
            return {};
        const quint64 key = (quint64(actual.width()) << 8) | (quint64(mode) << 4) | quint64(state);
        if (const auto found = _pixmaps.constFind(key); found != _pixmaps.constEnd())
            return *found;
        QPixmap pixmap;
        if (mode == QIcon::Normal || mode == QIcon::Active || mode == QIcon::Selected) {
            if (!_renderer)
                _renderer = std::make_shared<QSvgRenderer>(_resource);
            if (!_renderer->isValid())
                return {};
            pixmap = QPixmap(actual);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            _renderer->render(&painter, QRectF(QPointF(0, 0), actual));
        } else {
            // Greyed as the style greys any other icon.
            const QPixmap normal = this->pixmap(actual, QIcon::Normal, state);
            QStyleOption option;
            pixmap = QApplication::style() != nullptr
                         ? QApplication::style()->generatedIconPixmap(mode, normal, &option)
                         : normal;
        }
        // Repainted sizes are kept; the large ones (the window manager's, a sheet's) are asked for once.
        if (actual.width() <= kLargestKeptSide)
            _pixmaps.insert(key, pixmap);
        return pixmap;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        QRect target(QPoint(0, 0), drawn.size() / ratio);
        target.moveCenter(rect.center());
        painter->drawPixmap(target, drawn);
    }

    // What a window's icon is handed to the window manager at (title bars, task lists, switchers), once
    // as the window is made and again as its icon is set; any other size is drawn when it is asked for.
    // With 128 and 256 pixels as well, drawing it was a quarter of the window's work before its first paint.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
    }

    QString key() const override { return QStringLiteral("KeelsonBundledSVG"); }
    QIconEngine* clone() const override { return new BundledSVGEngine(*this); }

private:
    static constexpr int kLargestKeptSide = 64;
    QString _resource;
    std::shared_ptr<QSvgRenderer> _renderer; // parsed on the first drawing, shared by copies
    QHash<quint64, QPixmap> _pixmaps;
};

QIcon iconFromSVG(const QString& resource) {
    if (!QFile::exists(resource))
        return {};
    return QIcon(new BundledSVGEngine(resource));
}

QString bundledPath(const std::string& name) {
    return QStringLiteral(":/keelson/icons/") + QString::fromStdString(name) + QStringLiteral(".svg");
}

QIcon bundledIcon(const std::string& name) {
    static QHash<QString, QIcon> cache;
    const QString path = bundledPath(name);
    auto found = cache.find(path);
    if (found == cache.end())
        found = cache.insert(path, iconFromSVG(path));
    return *found;
}

} // namespace

QIcon applicationIcon() {
    static const QIcon icon = iconFromSVG(QStringLiteral(":/keelson/keelson-settings.svg"));
    return icon;
}

bool hasBundledIcon(const std::string& name) {
    return QFile::exists(bundledPath(name));
}

QIcon themeIcon(const std::string& name) {
    if (name == "application")
        return applicationIcon();
    const QString themeName = QString::fromStdString(name);
    if (!name.empty() && QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    QIcon bundled = bundledIcon(name);
    if (!bundled.isNull())
        return bundled;
    // A symbolic variant is better than nothing ("drive-harddisk" → "drive-harddisk-symbolic").
    if (!name.empty() && QIcon::hasThemeIcon(themeName + QStringLiteral("-symbolic")))
        return QIcon::fromTheme(themeName + QStringLiteral("-symbolic"));
    return bundledIcon("image-missing");
}

QIcon diskIcon(const std::string& name) {
    const QString themeName = QString::fromStdString(name);
    if (!name.empty() && QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    QIcon bundled = bundledIcon(name);
    if (!bundled.isNull())
        return bundled;
    // Without the theme's icon, a share or a base station still looks like a server, anything else a disk.
    const bool network = name.rfind("network-", 0) == 0 || name == "folder-remote";
    // rfind() from position 0 is a prefix test: "network-workgroup" leads to the server icon,
    // while "drive-optical" leads to the disk.
    return themeIcon(network ? "network-server" : "drive-harddisk");
}

QIcon fileIcon(const std::string& path) {
    const QFileInfo info(QString::fromStdString(path));
    if (info.exists()) {
        static QFileIconProvider provider;
        QIcon icon = provider.icon(info);
        // An icon can be non-null and still offer no sizes, in which case it would draw nothing.
        if (!icon.isNull() && !icon.availableSizes().isEmpty())
            return icon;
        return themeIcon(info.isDir() ? "folder" : "text-x-generic");
    }
    return themeIcon("text-x-generic");
}

} // namespace kl::ui
