#include "desktop_platform.h"

#include <QAction>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>

namespace palvero::launcher {

DesktopPlatform::DesktopPlatform(QQuickWindow *window, std::function<void()> onShowMenu, std::function<void()> onQuitMenu)
    : _window(window)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    _menu = std::make_unique<QMenu>();
    QObject::connect(_menu->addAction(QStringLiteral("Mở Palvero")), &QAction::triggered, onShowMenu);
    _menu->addSeparator();
    QObject::connect(_menu->addAction(QStringLiteral("Thoát Palvero")), &QAction::triggered, onQuitMenu);
    _tray = std::make_unique<QSystemTrayIcon>(QIcon(QStringLiteral(":/assets/tray_icon.png")));
    // The tray icon does not take ownership of the menu, so _menu has to stay alive beside it.
    _tray->setContextMenu(_menu.get());
    _tray->setToolTip(QStringLiteral("Palvero"));
    // A click, left or right, opens the menu.
    QObject::connect(_tray.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) _menu->popup(QCursor::pos());
    });
    QObject::connect(_tray.get(), &QSystemTrayIcon::messageClicked, [this] {
        if (_lastClick) _lastClick();
    });
    _tray->show();
}

// Defined here because the header just forward-declares QMenu and QSystemTrayIcon, and unique_ptr
// needs the full types to delete them.
DesktopPlatform::~DesktopPlatform() = default;

bool DesktopPlatform::trayAvailable() const { return _tray != nullptr; }

void DesktopPlatform::showWindow()
{
    if (!_window) return;
    _window->show();
    _window->raise();
    _window->requestActivate();
}

void DesktopPlatform::hideWindow()
{
    if (_window) _window->hide();
}

void DesktopPlatform::minimizeWindow()
{
    if (_window) _window->showMinimized();
}

bool DesktopPlatform::windowVisibleAndFocused() const
{
    // A window that is gone counts as visible and focused.
    return !_window || (_window->isVisible() && _window->isActive());
}

void DesktopPlatform::setWindowTitle(const QString &title)
{
    if (_window) _window->setTitle(title);
}

void DesktopPlatform::setTrayTooltip(const QString &tooltip)
{
    if (_tray) _tray->setToolTip(tooltip);
}

void DesktopPlatform::removeTray()
{
    if (_tray) _tray->hide();
}

// Without a notification service the tray's balloon stands in, where there is a tray.
std::function<void()> DesktopPlatform::_balloon(const QString &title, const QString &body, std::function<void()> onClick)
{
    return [this, title, body, onClick = std::move(onClick)] {
        if (!_tray) return;
        _lastClick = onClick;
        _tray->showMessage(title, body, QSystemTrayIcon::Information);
    };
}

void DesktopPlatform::notify(const QString &title, const QString &body, std::function<void()> onClick)
{
    _notifier.notify(title, body, onClick, _balloon(title, body, onClick));
}

void DesktopPlatform::replaceNotification(const QString &key, const QString &title, const QString &body, std::function<void()> onClick)
{
    replaceNotification(key, title, body, std::move(onClick), {});
}

void DesktopPlatform::replaceNotification(const QString &key, const QString &title, const QString &body, std::function<void()> onClick,
                                          const ui::NotificationActions &buttons)
{
    _notifier.notify(title, body, onClick, buttons, _balloon(title, body, onClick), key);
}

void DesktopPlatform::withdrawNotification(const QString &key) { _notifier.withdraw(key); }

} // namespace palvero::launcher
