#pragma once
// The home screen: the conversation and contact lists with their search and counts, what the
// lists' menus do, adding a person, and the banners above the lists.

#include "ui/list_models.h"

#include <QJSValue>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "ui/view_registry.h"

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

class ConversationState;

// What the connect-by-IP prompt's answer means: host and port, or nothing when it is no address.
struct HostPort {
    QString host;
    quint16 port;
};
std::optional<HostPort> parseHostPort(const QString &text);

class HomeState : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Home)
    QML_SINGLETON
    Q_PROPERTY(palvero::ui::ConversationListModel *conversations READ conversations CONSTANT)
    Q_PROPERTY(palvero::ui::ContactListModel *contacts READ contacts CONSTANT)
    Q_PROPERTY(int contactsOnline READ contactsOnline NOTIFY countsChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    Q_PROPERTY(int matchingCount READ matchingCount NOTIFY countsChanged)
    Q_PROPERTY(int hitCount READ hitCount NOTIFY countsChanged)
    Q_PROPERTY(bool requestsOpen READ requestsOpen NOTIFY countsChanged)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY countsChanged)
    Q_PROPERTY(int conversationCount READ conversationCount NOTIFY countsChanged)
    Q_PROPERTY(QString storageError READ storageError NOTIFY bannersChanged)
    Q_PROPERTY(bool discoveryGraceOver READ discoveryGraceOver NOTIFY bannersChanged)
    Q_PROPERTY(bool heardOwnAnnouncements READ heardOwnAnnouncements NOTIFY bannersChanged)
public:
    // How a connect-by-IP attempt ended.
    enum ConnectResult { Connected, NoAddress, ConnectedToSelf, ConnectFailed };
    Q_ENUM(ConnectResult)

    HomeState(ChatNode *node, ConversationState *conversation, QObject *parent = nullptr);
    static HomeState *create(QQmlEngine *engine, QJSEngine *);

    ConversationListModel *conversations() { return &_conversations; }
    ContactListModel *contacts() { return &_contacts; }
    int contactsOnline() const { return _contacts.online(); }
    QString searchText() const { return _searchText; }
    void setSearchText(const QString &text);
    int matchingCount() const { return _conversations.matching(); }
    int hitCount() const { return _conversations.hitCount(); }
    bool requestsOpen() const { return _conversations.requestsOpen(); }
    int onlineCount() const;
    int conversationCount() const { return _conversations.total(); }
    QString storageError() const;
    bool discoveryGraceOver() const { return _graceOver; }
    bool heardOwnAnnouncements() const;

    Q_INVOKABLE void toggleRequests();
    Q_INVOKABLE bool isPinned(const QString &id) const;
    Q_INVOKABLE bool isMuted(const QString &id) const;
    Q_INVOKABLE void setPinned(const QString &id, bool on);
    Q_INVOKABLE void setMuted(const QString &id, bool on);
    Q_INVOKABLE void markUnread(const QString &id);
    Q_INVOKABLE void setHidden(const QString &id, bool on);
    Q_INVOKABLE void deleteConversation(const QString &id);
    Q_INVOKABLE void block(const QString &id);
    Q_INVOKABLE QString conversationTitle(const QString &id) const;
    Q_INVOKABLE bool isActiveGroup(const QString &id) const;
    Q_INVOKABLE QString exportName(const QString &title) const;
    Q_INVOKABLE void exportConversation(const QString &id, const QString &path, const QJSValue &done);

    // ---- Adding a person
    // {found, id, name, fingerprint} or {found: false, problem}.
    Q_INVOKABLE QVariantMap parseAddress(const QString &text) const;
    // Records the person as a contact; an empty name leaves their name to the first meeting.
    Q_INVOKABLE void addKnownPerson(const QString &id, const QString &name);
    // Connects by "host:port"; `done` hears back with a ConnectResult, the peer and what went wrong.
    Q_INVOKABLE void connectTo(const QString &address, const QJSValue &done);

Q_SIGNALS:
    void countsChanged();
    void searchChanged();
    void bannersChanged();

private:
    void _onConversation(const QString &id);
    void _searchAgainSoon();

    ChatNode *_node;
    ConversationState *_conversation;
    ConversationListModel _conversations;
    ContactListModel _contacts;
    SearchCache _searchCache;
    QString _searchText;
    bool _graceOver = false;
    QTimer _searchAgain, _minute;
};

} // namespace palvero::ui
