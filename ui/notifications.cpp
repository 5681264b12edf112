/*
 * Shows desktop notifications through the freedesktop D-Bus service without waiting for it: the
 * replies and the service's signals arrive later through the event loop. The id in the reply to
 * Notify becomes the key under which the click callback waits in _clicks. ActionInvoked takes that
 * callback out and runs it, while NotificationClosed drops it unused. With no bus, or on an error
 * reply, the caller's fallback runs instead.
 */
#include "ui/notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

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
    auto *caps = new QDBusPendingCallWatcher(
        _bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"))), this);
    connect(caps, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QStringList> reply = *w;
        // Escaping is turned on only for a server that lists body-markup; one that shows plain
        // text would display a literal "&lt;" where the sender typed "<".
        if (!reply.isError()) _markup = reply.value().contains(QStringLiteral("body-markup"));
    });
}

void DesktopNotifier::notify(const QString &title, const QString &body, std::function<void()> onClick,
                             std::function<void()> fallback)
{
    if (!_bus.isConnected()) {
        if (fallback) fallback();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // A message text must never become markup (links, pictures) in the notification.
    const QString shownBody = _markup ? body.toHtmlEscaped() : body;
    // The id 0 asks for a new notification instead of replacing an earlier one, and the -1 at the
    // end leaves the display time to the server. The action key "default" must stay the same as
    // the one onActionInvoked compares with.
    call << QStringLiteral("Palvero") << uint(0) << QStringLiteral("palvero") << title << shownBody
         << QStringList{QStringLiteral("default"), QStringLiteral("Mở")}
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("palvero")}, {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}}
         << int(-1);
    auto *pending = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, onClick = std::move(onClick), fallback = std::move(fallback)](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    if (fallback) fallback();
                    return;
                }
                // The map is ordered by id, so at 200 entries the lowest id goes, normally the
                // oldest notification; a later click on it does nothing.
                if (_clicks.size() >= kMaxPending) _clicks.erase(_clicks.begin());
                _clicks[reply.value()] = onClick;
            });
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action)
{
    auto it = _clicks.find(id);
    // The signals are not limited to this program's notifications, so an unknown id is ignored.
    if (it == _clicks.end() || action != QLatin1String("default")) return;
    // Copied out because erasing destroys the stored function, and erased before the call so that
    // the callback may safely change _clicks and cannot run twice.
    const std::function<void()> click = it->second;
    _clicks.erase(it);
    if (click) click();
}

void DesktopNotifier::onClosed(uint id, uint) { _clicks.erase(id); }

} // namespace palvero::ui
