#pragma once
// Desktop notifications over the freedesktop D-Bus service, with the "default" action as the
// click and other actions as buttons. Where no service answers, the caller's fallback shows the
// notification instead.

#include "ui/notification_action.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <vector>

namespace palvero::ui {

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(const QDBusConnection &bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    void notify(const QString &title, const QString &body, std::function<void()> onClick, std::function<void()> fallback);
    // With buttons besides the click; with a `key`, it takes the place of the one shown before
    // under that key instead of adding another.
    void notify(const QString &title, const QString &body, std::function<void()> onClick, const NotificationActions &buttons,
                std::function<void()> fallback, const QString &key = {});
    // Takes the one shown under `key` off the screen, if it is still there.
    void withdraw(const QString &key);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    void _askCapabilities();
    void _close(uint id);
    void _forget(uint id);

    QDBusConnection _bus;
    bool _markup = false; // the server reads the body as markup, so it must be escaped
    bool _capsKnown = false;
    std::vector<std::function<void()>> _untilCapsKnown;
    std::map<uint, NotificationActions> _actions; // by the server's id, "default" first
    std::map<QString, uint> _keyed;
    std::map<QString, quint64> _generation; // by key, moved on by each withdraw

};

} // namespace palvero::ui
