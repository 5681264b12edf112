#pragma once
// The real desktop behind the shell: the window, the tray icon and its menu, notifications.

#include "ui/desktop_shell.h"
#include "ui/notifications.h"

#include <QPointer>
#include <memory>

class QQuickWindow;
class QSystemTrayIcon;
class QMenu;

namespace palvero::launcher {

class DesktopPlatform : public ui::ShellPlatform {
public:
    DesktopPlatform(QQuickWindow *window, std::function<void()> onShowMenu, std::function<void()> onQuitMenu);
    ~DesktopPlatform() override;

    bool trayAvailable() const override;
    void showWindow() override;
    void hideWindow() override;
    void minimizeWindow() override;
    bool windowVisibleAndFocused() const override;
    void setWindowTitle(const QString &title) override;
    void setTrayTooltip(const QString &tooltip) override;
    void removeTray() override;
    void notify(const QString &title, const QString &body, std::function<void()> onClick) override;
    void replaceNotification(const QString &key, const QString &title, const QString &body, std::function<void()> onClick) override;
    void replaceNotification(const QString &key, const QString &title, const QString &body, std::function<void()> onClick,
                             const ui::NotificationActions &buttons) override;
    void withdrawNotification(const QString &key) override;

private:
    std::function<void()> _balloon(const QString &title, const QString &body, std::function<void()> onClick);

    // Not owned; it turns null by itself when the window is destroyed.
    QPointer<QQuickWindow> _window;
    std::unique_ptr<QSystemTrayIcon> _tray;
    std::unique_ptr<QMenu> _menu;
    // The click handler of the newest tray balloon, empty until one is shown.
    std::function<void()> _lastClick;
    ui::DesktopNotifier _notifier;
};

} // namespace palvero::launcher
