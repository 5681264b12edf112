#pragma once
// Group chats as their dialogs see them: creating one, picking peers, the members and changes.


#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "ui/view_registry.h"

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

class GroupsState : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Groups)
    QML_SINGLETON
    // Grows when a peer's presence or record, or a group, may have changed.
    Q_PROPERTY(int revision READ revision NOTIFY changed)
public:
    explicit GroupsState(ChatNode *node, QObject *parent = nullptr);
    static GroupsState *create(QQmlEngine *engine, QJSEngine *);

    int revision() const { return _revision; }
    // Creates the group and answers its conversation id.
    Q_INVOKABLE QString createGroup(const QString &name, const QStringList &ids);
    // The peers a picker offers, in the node's order, without the members of `groupConversation`
    // (when given) and narrowed to names containing `filter`: [{id, name, fingerprint, online}].
    Q_INVOKABLE QVariantList pickCandidates(const QString &filter, const QString &groupConversation) const;
    // A group's members dialog: {found, name, active, creator, members: [{id, name, subtitle, you,
    // online, canRemove}]}, the members sorted by name.
    Q_INVOKABLE QVariantMap groupDetails(const QString &groupConversation) const;
    Q_INVOKABLE void addGroupMembers(const QString &groupConversation, const QStringList &ids);
    Q_INVOKABLE void removeGroupMember(const QString &groupConversation, const QString &peerId);
    Q_INVOKABLE void renameGroup(const QString &groupConversation, const QString &name);
    Q_INVOKABLE void leaveGroup(const QString &groupConversation);

Q_SIGNALS:
    void changed();

private:
    void _changedSoon();
    ChatNode *_node;
    int _revision = 0;
    QTimer _later;
};

} // namespace palvero::ui
