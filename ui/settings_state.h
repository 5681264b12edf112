#pragma once
// The settings dialog: its working copy, the bridge's state, the block list, the app password,
// and the versions of Palvero around.


#include <QJSValue>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "base/version.h"
#include "store/settings.h"
#include "ui/view_registry.h"

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

class SettingsState : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Settings)
    QML_SINGLETON
    Q_PROPERTY(bool lockEnabled READ lockEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList versionsAround READ versionsAround NOTIFY versionsChanged)
    Q_PROPERTY(QString newerVersionAround READ newerVersionAround NOTIFY versionsChanged)
    Q_PROPERTY(QString updateUrl READ updateUrl NOTIFY changed)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(bool autoCheckUpdates READ autoCheckUpdates NOTIFY changed)
    Q_PROPERTY(bool bridgeConfigured READ bridgeConfigured NOTIFY changed)
    Q_PROPERTY(QString bridgeState READ bridgeState NOTIFY changed)
    Q_PROPERTY(QString bridgeWhere READ bridgeWhere NOTIFY changed)
    Q_PROPERTY(QString bridgeError READ bridgeError NOTIFY changed)
    Q_PROPERTY(QString bridgeStatus READ bridgeStatus NOTIFY changed)
    Q_PROPERTY(QString defaultBridgeHost READ defaultBridgeHost CONSTANT)
    // Grows when the settings change (the block list among them).
    Q_PROPERTY(int revision READ revision NOTIFY changed)
public:
    explicit SettingsState(ChatNode *node, QObject *parent = nullptr);
    static SettingsState *create(QQmlEngine *engine, QJSEngine *);

    bool lockEnabled() const;
    QVariantList versionsAround() const;
    QString newerVersionAround() const;
    QString updateUrl() const;
    static QString appVersion() { return QString::fromLatin1(kAppVersion); }
    bool autoCheckUpdates() const;
    bool bridgeConfigured() const;
    QString bridgeState() const;
    QString bridgeWhere() const;
    QString bridgeError() const;
    QString bridgeStatus() const;
    static QString defaultBridgeHost() { return QString::fromLatin1(kDefaultBridgeHost); }
    int revision() const { return _revision; }

    // The live settings as the dialog's working copy starts from them (the port as text).
    Q_INVOKABLE QVariantMap settingsDraft() const;
    // Saves the working copy over the live settings; the block list and the password stay what
    // they are now. `done` hears back with an empty problem, or why nothing was saved.
    Q_INVOKABLE void saveSettings(const QVariantMap &draft, const QJSValue &done);
    // [{id, name, fingerprint}] in the stored order.
    Q_INVOKABLE QVariantList blockedPeers() const;
    Q_INVOKABLE void unblock(const QString &id, const QJSValue &done);
    // Empty when the new password was stored; otherwise why not.
    Q_INVOKABLE void setAppPassword(const QString &password, const QString &repeated, const QJSValue &done);
    Q_INVOKABLE void removeAppPassword();
    Q_INVOKABLE QString bridgeAdvice() const;

Q_SIGNALS:
    void changed();
    void versionsChanged();

private:
    ChatNode *_node;
    int _revision = 0;
    QTimer _versionsLater;
};

} // namespace palvero::ui
