#include "ui/notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace palvero::ui {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr size_t kMaxPending = 200; // servers that never report closing must not grow this forever
} // namespace

DesktopNotifier::DesktopNotifier(const QDBusConnection &bus, QObject *parent) : QObject(parent), _bus(bus)
{
    if (!_bus.isConnected()) return;
    _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
    // A server that starts (or is replaced) later may read markup where the last one did not.
    auto *watcher = new QDBusServiceWatcher(kService, _bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        // A new server numbers its notifications afresh: the old ids mean nothing to it, and
        // what was on its way to the old one is dropped.
        _actions.clear();
        _keyed.clear();
        for (auto &g : _generation) ++g.second;
        _askCapabilities();
    });
    _askCapabilities();
}

void DesktopNotifier::_askCapabilities()
{
    _capsKnown = false;
    auto *caps = new QDBusPendingCallWatcher(
        _bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"))), this);
    connect(caps, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QStringList> reply = *w;
        // A server that cannot say is taken to read markup: an escaped body is only less pretty.
        _markup = reply.isError() || reply.value().contains(QStringLiteral("body-markup"));
        _capsKnown = true;
        const auto waiting = std::move(_untilCapsKnown);
        for (const auto &show : waiting) show();
    });
}

void DesktopNotifier::notify(const QString &title, const QString &body, std::function<void()> onClick,
                             std::function<void()> fallback)
{
    notify(title, body, std::move(onClick), {}, std::move(fallback));
}

void DesktopNotifier::notify(const QString &title, const QString &body, std::function<void()> onClick,
                             const NotificationActions &buttons, std::function<void()> fallback, const QString &key)
{
    if (!_bus.isConnected()) {
        if (fallback) fallback();
        return;
    }
    const quint64 generation = key.isEmpty() ? 0 : _generation[key];
    // Until the server says whether it reads markup, a body could not be made safe for it.
    if (!_capsKnown) {
        if (_untilCapsKnown.size() < kMaxPending)
            _untilCapsKnown.push_back([=, this] {
                if (key.isEmpty() || _generation[key] == generation) notify(title, body, onClick, buttons, fallback, key);
            });
        return;
    }
    NotificationActions actions {{QStringLiteral("default"), QStringLiteral("Mở"), std::move(onClick)}};
    actions += buttons;
    QStringList pairs;
    for (const NotificationAction &a : actions) pairs << a.key << a.label;
    const auto previous = key.isEmpty() ? _keyed.end() : _keyed.find(key);
    const uint replaces = previous == _keyed.end() ? 0 : previous->second;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // A message text must never become markup (links, pictures) in the notification.
    const QString shownBody = _markup ? body.toHtmlEscaped() : body;
    call << QStringLiteral("Palvero") << replaces << QStringLiteral("palvero") << title << shownBody << pairs
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("palvero")}, {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}}
         << int(-1);
    auto *pending = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, actions = std::move(actions), fallback = std::move(fallback), key, replaces, generation](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    if (fallback) fallback();
                    return;
                }
                // Withdrawn while on its way: it goes again at once.
                if (!key.isEmpty() && _generation[key] != generation) {
                    _close(reply.value());
                    return;
                }
                if (replaces && replaces != reply.value()) _actions.erase(replaces);
                if (_actions.size() >= kMaxPending) _actions.erase(_actions.begin());
                _actions[reply.value()] = actions;
                if (!key.isEmpty()) _keyed[key] = reply.value();
            });
}

void DesktopNotifier::withdraw(const QString &key)
{
    ++_generation[key]; // also for one still waiting to be shown or for the server's answer
    const auto it = _keyed.find(key);
    if (it == _keyed.end()) return;
    _close(it->second);
}

void DesktopNotifier::_close(uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << id;
    _bus.asyncCall(call);
    _forget(id);
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action)
{
    auto it = _actions.find(id);
    if (it == _actions.end()) return;
    std::function<void()> run;
    for (const NotificationAction &a : it->second)
        if (a.key == action) run = a.run;
    if (!run) return;
    // One answer per notification: a server that reports twice must not act twice.
    _forget(id);
    run();
}

void DesktopNotifier::onClosed(uint id, uint) { _forget(id); }

void DesktopNotifier::_forget(uint id)
{
    _actions.erase(id);
    for (auto k = _keyed.begin(); k != _keyed.end(); ++k)
        if (k->second == id) {
            _keyed.erase(k);
            break;
        }
}

} // namespace palvero::ui
