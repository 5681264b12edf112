#include "ui/desktop_shell.h"

#include "node/chat_node.h"
#include "store/store.h"
#include "ui/shell_logic.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>

namespace palvero::ui {

namespace {
ShellPlatformFactory &factory()
{
    static ShellPlatformFactory f;
    return f;
}
} // namespace

void setShellPlatformFactory(ShellPlatformFactory f) { factory() = std::move(f); }
const ShellPlatformFactory &shellPlatformFactory() { return factory(); }

DesktopShell::DesktopShell(ChatNode *node, ShellPlatform *platform, QObject *parent)
    : QObject(parent), _node(node), _platform(platform)
{
    connect(_node, &ChatNode::changes, this, [this] { updateBadge(); });
    connect(_node, &ChatNode::conversationChanged, this, [this] { updateBadge(); });
    connect(_node, &ChatNode::incoming, this, [this](const ChatItem &item) { notifyItem(item); });
    connect(_node, &ChatNode::callEvents, this, &DesktopShell::_onCall);
    _strangerTimer.setSingleShot(true);
    connect(&_strangerTimer, &QTimer::timeout, this, &DesktopShell::_showStrangers);
    updateBadge();
}

void DesktopShell::notifyAppForeground()
{
    _forgetStrangers();
    Q_EMIT appForeground();
}

void DesktopShell::_forgetStrangers()
{
    // The user is looking: what strangers sent so far has been seen.
    _strangerItems = 0;
    _strangerConversation.clear();
    // The time of the last stranger notification is kept, so the minimum spacing still holds after
    // the user has looked.
    _strangerTimer.stop();
}

void DesktopShell::_onCall(const CallEvent &event)
{
    if (event.kind == CallEventKind::incoming) {
        _ring(event.call);
    } else if (event.kind == CallEventKind::accepted || event.kind == CallEventKind::ended) {
        if (_ringTimer.isActive()) _platform->withdrawNotification(kCallKey);
        _ringTimer.stop();
    }
}

void DesktopShell::_ring(const std::shared_ptr<CallSession> &call)
{
    const QString title = _node->memberName(call->peerId);
    const QString body = call->media == CallMedia::video ? QStringLiteral("Cuộc gọi video đến") : QStringLiteral("Cuộc gọi thoại đến");
    const QString cid = call->cid;
    _platform->showWindow();
    auto show = [this, title, body, cid] {
        const NotificationActions buttons {
            {QStringLiteral("answer"), QStringLiteral("Trả lời"), [this, cid] {
                 _platform->showWindow();
                 Q_EMIT answerRequested(cid);
             }},
            {QStringLiteral("decline"), QStringLiteral("Từ chối"), [this, cid] { Q_EMIT declineRequested(cid); }},
        };
        _platform->replaceNotification(kCallKey, title, body, [this] { _platform->showWindow(); }, buttons);
    };
    show();
    _ringTimer.disconnect();
    connect(&_ringTimer, &QTimer::timeout, this, [this, cid, show] {
        const auto current = _node->currentCall();
        if (current && current->cid == cid && current->state == CallState::ringing)
            show();
        else
            _ringTimer.stop();
    });
    _ringTimer.start(ringIntervalMs);
}

void DesktopShell::onWindowClose()
{
    if (_quitting) return;
    if (!_platform->trayAvailable()) {
        // Without a tray a hidden window could never come back: minimise instead.
        _platform->minimizeWindow();
        return;
    }
    _platform->hideWindow();
    if (_node->settings().lockWhenHidden && _lock) _lock();
    // The hint that the application keeps running appears once per shell object, not at every
    // close.
    if (!_hiddenNoticeShown) {
        _hiddenNoticeShown = true;
        _platform->notify(kHiddenTitle, kHiddenBody, [this] { _platform->showWindow(); });
    }
}

void DesktopShell::hideAtStart()
{
    if (_platform->trayAvailable())
        _platform->hideWindow();
    else
        _platform->minimizeWindow();
}

QCoro::Task<void> DesktopShell::quit()
{
    if (_quitting) co_return;
    // Set before the first suspension, so a second quit, a window close or a wake-up during the
    // stop returns at once. The tray goes only after the node has stopped, and quitFinished comes
    // last.
    _quitting = true;
    QCoro::Task<void> stopping = _node->stop();
    co_await stopping;
    _platform->removeTray();
    Q_EMIT quitFinished();
}

QCoro::Task<void> DesktopShell::onResumed()
{
    if (_quitting) co_return;
    QCoro::Task<void> refreshing = _node->refreshNetwork();
    co_await refreshing;
    notifyAppForeground();
}

void DesktopShell::updateBadge()
{
    const int total = _node->totalUnread();
    // The node's change signal covers more than unread counts, so the title and tooltip are
    // touched only when the total moved.
    if (total == _lastTotal) return;
    _lastTotal = total;
    _platform->setWindowTitle(badgeTitle(total));
    _platform->setTrayTooltip(trayTooltip(total));
}

void DesktopShell::notifyItem(const ChatItem &item)
{
    if (!_node->settings().notifications) return;
    if (_platform->windowVisibleAndFocused()) return;
    // Only one-to-one messages are held back; a group message is notified at once whoever wrote
    // it.
    if (!item.isGroup() && _node->isStranger(item.peer)) {
        _noteStranger(item);
        return;
    }
    std::optional<QString> contact, group, author;
    if (item.isGroup()) {
        // A group's conversation id has two characters in front of the id that the store uses.
        if (const Group *g = _node->store().groups.find(item.peer.mid(2))) {
            group = g->name;
            // An author missing from the member list is shown by fingerprint instead of a name.
            if (item.author) author = g->members.contains(*item.author) ? g->members.value(*item.author) : fingerprint(*item.author);
        }
    } else if (auto p = _node->peer(item.peer)) {
        contact = p->contact->name;
    }
    NotificationText text = messageNotification(item, contact, group, author);
    // The message content stays off the screen while the application is locked; the title is left
    // as it was.
    if (_locked && _locked()) text.body = QStringLiteral("Tin nhắn mới");
    // Copied because the click may come long after `item` has gone.
    const QString conversation = item.peer;
    _platform->notify(text.title, text.body, [this, conversation] {
        _platform->showWindow();
        Q_EMIT openRequested(conversation);
    });
}

// The conversation is remembered while all counted items come from one peer. A second peer clears
// it, and it stays empty until the count restarts.
void DesktopShell::_noteStranger(const ChatItem &item)
{
    // Throwaway identities are free, so neither who nor how many may set the pace of
    // notifications: one counts them all, and is shown again at most every so often.
    if (_strangerItems == 0) _strangerConversation = item.peer;
    else if (_strangerConversation != item.peer) _strangerConversation.clear();
    ++_strangerItems;
    // A running timer is not restarted, otherwise a steady stream of messages would postpone the
    // notification for ever.
    if (_strangerTimer.isActive()) return;
    qint64 wait = strangerGatherMs;
    if (_strangersShownAt) {
        // Read from a monotonic clock, so setting the system time neither shortens nor stretches
        // the wait.
        const qint64 since = QDeadlineTimer::current().deadline() - *_strangersShownAt;
        // If the repeat interval were 60 s and the last notification 20 s old, this waits 40 s;
        // once the interval has passed, only the gathering time remains.
        wait = std::max<qint64>(wait, strangerRepeatMs - since);
    }
    _strangerTimer.start(int(wait));
}

void DesktopShell::_showStrangers()
{
    // The settings and the focus are checked again because both can change while the timer runs.
    if (_strangerItems == 0 || !_node->settings().notifications) return;
    if (_platform->windowVisibleAndFocused()) {
        _forgetStrangers();
        return;
    }
    _strangersShownAt = QDeadlineTimer::current().deadline();
    // The count is not reset here: the next notification takes the place of this one under the
    // same key and covers everything since the user last looked.
    const NotificationText text = strangersNotification(_strangerItems);
    const QString conversation = _strangerConversation;
    _platform->replaceNotification(kStrangerKey, text.title, text.body, [this, conversation] {
        _platform->showWindow();
        if (!conversation.isEmpty()) Q_EMIT openRequested(conversation);
    });
}

QuitGuard::QuitGuard(std::function<void()> cleanStop, QObject *parent) : QObject(parent), _cleanStop(std::move(cleanStop))
{
    // A filter on the application object sees its events before the application handles them.
    QCoreApplication::instance()->installEventFilter(this);
}

bool QuitGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit) return false;
    _cleanStop(); // ends with QCoreApplication::exit, which posts no Quit event
    // Swallows the event, so the application runs on until the clean stop ends it.
    return true;
}

} // namespace palvero::ui
