/*
 * Turns icon names and file paths into QIcons, trying the desktop theme, then the SVG drawings in
 * the Qt resources, then a generic icon. Results drawn from SVG are kept in function statics
 * without a lock, and pixmaps need a running application, so call these functions on the GUI
 * thread after the QApplication is made.
 */
#include "Platform/UI/Qt/QtIcons.h"

#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kl::ui {

namespace {

// Drawn at each size rather than scaled, so that small sizes stay sharp without the SVG icon plugin.
QIcon iconFromSVG(const QString& resource) {
    QSvgRenderer renderer(resource);
    // A missing or unreadable drawing gives a null icon, which callers detect with isNull().
    if (!renderer.isValid())
        return {};
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        // Ends drawing before the icon takes the pixmap, which would otherwise still have an
        // active painter.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QString bundledPath(const std::string& name) {
    return QStringLiteral(":/keelson/icons/") + QString::fromStdString(name) + QStringLiteral(".svg");
}

QIcon bundledIcon(const std::string& name) {
    static QHash<QString, QIcon> cache;
    const QString path = bundledPath(name);
    auto found = cache.find(path);
    // Misses are cached too, as null icons, so an unknown name is looked up in the resources once.
    if (found == cache.end())
        found = cache.insert(path, QFile::exists(path) ? iconFromSVG(path) : QIcon());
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
