#pragma once
// Binds the running node to the desktop: close-to-tray, quitting, the unread badge and message
// notifications. The desktop itself sits behind ShellPlatform, so tests can stand in for it.

#include "ui/notification_action.h"
#include "node/call_session.h"
#include "store/models.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <optional>
#include <functional>
#include <memory>

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

class ShellPlatform {
public:
    virtual ~ShellPlatform() = default;
    virtual bool trayAvailable() const = 0;
    virtual void showWindow() = 0; // shown and focused
    virtual void hideWindow() = 0;
    virtual void minimizeWindow() = 0;
    virtual bool windowVisibleAndFocused() const = 0; // true when it cannot be told
    virtual void setWindowTitle(const QString &title) = 0;
    virtual void setTrayTooltip(const QString &tooltip) = 0;
    virtual void removeTray() = 0;
    virtual void notify(const QString &title, const QString &body, std::function<void()> onClick) = 0;
    // Takes the place of the notification shown before under the same key where the desktop can
    // do that; otherwise a new one (the shell shows these seldom).
    virtual void replaceNotification(const QString &key, const QString &title, const QString &body,
                                     std::function<void()> onClick)
    {
        Q_UNUSED(key);
        notify(title, body, std::move(onClick));
    }
    // The same with buttons (an incoming call's "Trả lời"); where the desktop has no buttons, the
    // click alone.
    virtual void replaceNotification(const QString &key, const QString &title, const QString &body, std::function<void()> onClick,
                                     const NotificationActions &buttons)
    {
        Q_UNUSED(buttons);
        replaceNotification(key, title, body, std::move(onClick));
    }
    // Takes the notification shown under `key` away where the desktop can.
    virtual void withdrawNotification(const QString &key) { Q_UNUSED(key); }
};

// The launcher registers how the real desktop is reached; without it (tests, headless) there is
// no shell. Arguments: the window, then what the tray's "show" and "quit" entries do.
using ShellPlatformFactory =
    std::function<std::unique_ptr<ShellPlatform>(QObject *window, std::function<void()>, std::function<void()>)>;
void setShellPlatformFactory(ShellPlatformFactory factory);
const ShellPlatformFactory &shellPlatformFactory();

class DesktopShell : public QObject {
    Q_OBJECT
public:
    static inline const QString kHiddenTitle = QStringLiteral("Palvero vẫn đang chạy");
    static inline const QString kHiddenBody =
        QStringLiteral("Bạn vẫn nhận được tin nhắn. Mở lại hoặc thoát từ biểu tượng ở khay hệ thống.");
    static inline const QString kStrangerKey = QStringLiteral("strangers");
    static inline const QString kCallKey = QStringLiteral("call");

    DesktopShell(ChatNode *node, ShellPlatform *platform, QObject *parent = nullptr);

    // The window's close button: the program keeps running.
    void onWindowClose();
    // "Start minimised": once started, only the tray icon shows (without a tray, a minimised window).
    void hideAtStart();
    // "Thoát Palvero": stops the node before the window goes; runs once.
    QCoro::Task<void> quit();
    void updateBadge();
    void notifyItem(const ChatItem &item);
    bool quitting() const { return _quitting; }
    // Repeats the incoming-call notice while the call rings; tests shorten it.
    int ringIntervalMs = 6000;
    bool ringing() const { return _ringTimer.isActive(); }
    // What strangers send is told in one notification with a count: gathered this long before it
    // shows, and shown again (with the new count) at most this often.
    int strangerGatherMs = 1500;
    int strangerRepeatMs = 60000;
    // Items from strangers since the user last brought the window up.
    int strangerItems() const { return _strangerItems; }

    // The window gained the focus or was restored.
    void onWindowActivated() { notifyAppForeground(); }
    // The machine woke from sleep: networks may have changed under us.
    QCoro::Task<void> onResumed();
    void notifyAppForeground();
    // The lock gate registers how to lock; until it does, hiding locks nothing.
    void setLock(std::function<void()> lock) { _lock = std::move(lock); }
    // While locked, notifications say only who wrote, never what.
    void setLockedCheck(std::function<bool()> locked) { _locked = std::move(locked); }

Q_SIGNALS:
    void openRequested(const QString &conversationId);
    // The incoming call's notification was answered from its buttons.
    void answerRequested(const QString &cid);
    void declineRequested(const QString &cid);
    void quitFinished();
    void appForeground();

private:
    void _onCall(const CallEvent &event);
    void _ring(const std::shared_ptr<CallSession> &call);
    void _noteStranger(const ChatItem &item);
    void _showStrangers();
    void _forgetStrangers();

    ChatNode *_node;
    ShellPlatform *_platform;
    QTimer _ringTimer;
    QTimer _strangerTimer;
    int _strangerItems = 0;
    QString _strangerConversation; // the only one they came from, or "" when several
    std::optional<qint64> _strangersShownAt; // monotonic ms
    int _lastTotal = -1;
    bool _hiddenNoticeShown = false;
    bool _quitting = false;
    std::function<void()> _lock;
    std::function<bool()> _locked;
};

// Every way out that asks the application to quit (a session manager's logout, the toolkit's own
// quit) is turned into `cleanStop`, which ends the process itself once the node has stopped.
class QuitGuard : public QObject {
public:
    explicit QuitGuard(std::function<void()> cleanStop, QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void()> _cleanStop;
};

} // namespace palvero::ui
