#pragma once
// The user's own profile (name, picture, addresses, the code to share) and everyone's pictures.

#include "ui/list_models.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "ui/view_registry.h"
#include <memory>

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

// Whether the display name is still the one made from the machine's name.
bool namedAfterMachine(const QString &displayName, const QString &hostName);

class ProfileState : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Profile)
    QML_SINGLETON
    Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
    Q_PROPERTY(QString ownId READ ownId CONSTANT)
    Q_PROPERTY(QString fingerprint READ ownFingerprint CONSTANT)
    Q_PROPERTY(QString ownLink READ ownLink CONSTANT)
    Q_PROPERTY(QString groupedOwnId READ groupedOwnId CONSTANT)
    Q_PROPERTY(QString ownAvatar READ ownAvatar NOTIFY changed)
    Q_PROPERTY(bool namedAfterMachine READ isNamedAfterMachine NOTIFY changed)
    Q_PROPERTY(bool onboarded READ onboarded NOTIFY changed)
    Q_PROPERTY(QStringList localAddresses READ localAddresses CONSTANT)
    Q_PROPERTY(int listenPort READ listenPort CONSTANT)
public:
    ProfileState(ChatNode *node, class AvatarState *avatars, QObject *parent = nullptr);
    static ProfileState *create(QQmlEngine *engine, QJSEngine *);

    QString ownName() const;
    QString ownId() const;
    QString ownFingerprint() const { return fingerprint(ownId()); }
    QString ownLink() const { return peerLink(ownId()); }
    QString groupedOwnId() const { return groupedPeerId(ownId()); }
    QString ownAvatar() const;
    bool isNamedAfterMachine() const;
    bool onboarded() const;
    QStringList localAddresses() const { return _addresses; }
    int listenPort() const;

    // Empty when the name was saved; otherwise what went wrong, and the old name stays.
    Q_INVOKABLE QString rename(const QString &name);
    // Empty when the picture was taken; otherwise what went wrong, for a notice.
    Q_INVOKABLE QString setAvatarFromFile(const QString &path);
    Q_INVOKABLE void removeAvatar();
    Q_INVOKABLE void refreshNetwork();
    Q_INVOKABLE QString addressesText() const;
    Q_INVOKABLE QString downloadsFolder() const;
    Q_INVOKABLE void setOnboarded();

Q_SIGNALS:
    void changed();

private:
    ChatNode *_node;
    AvatarState *_avatars;
    QStringList _addresses; // the machine's addresses, read once
};

// Pictures by peer id, for every avatar the screens draw.
class AvatarState : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Avatars)
    QML_SINGLETON
    // Grows when any picture may have changed; bindings that call url() depend on it.
    Q_PROPERTY(int revision READ revision NOTIFY changed)
public:
    explicit AvatarState(ChatNode *node, QObject *parent = nullptr);
    static AvatarState *create(QQmlEngine *engine, QJSEngine *);

    int revision() const { return _revision; }
    // The picture for an id as an image source, or empty (initials are shown then).
    Q_INVOKABLE QString url(const QString &id) const;
    Q_INVOKABLE static QString initials(const QString &name) { return ui::initials(name); }
    Q_INVOKABLE static QColor colorForId(const QString &id) { return ui::colorForId(id); }
    std::shared_ptr<const AvatarFiles> files() const { return _files; }

Q_SIGNALS:
    void changed();

private:
    ChatNode *_node;
    std::shared_ptr<AvatarFiles> _files = std::make_shared<AvatarFiles>();
    int _revision = 0;
};

} // namespace palvero::ui
