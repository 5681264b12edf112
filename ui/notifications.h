#pragma once
// Desktop notifications over the freedesktop D-Bus service, with the "default" action as the
// click. Where no service answers, the caller's fallback shows the notification instead.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace palvero::ui {

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(const QDBusConnection &bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    void notify(const QString &title, const QString &body, std::function<void()> onClick, std::function<void()> fallback);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    QDBusConnection _bus;
    bool _markup = false; // the server reads the body as markup, so it must be escaped
    std::map<uint, std::function<void()>> _clicks;
};

} // namespace palvero::ui
