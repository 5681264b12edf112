#pragma once
// The open conversation: its header, its message rows, what can be done to its messages and
// files, and the composer that writes into it.

#include "ui/list_models.h"

#include <QJSValue>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "ui/view_registry.h"
#include "wire/protocol.h"
#include <functional>

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

class ConversationState : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Conversation)
    QML_SINGLETON
    Q_PROPERTY(QString openId READ openId NOTIFY openChanged)
    Q_PROPERTY(bool openIsGroup READ openIsGroup NOTIFY openChanged)
    Q_PROPERTY(palvero::ui::MessageListModel *messages READ messages CONSTANT)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY headerChanged)
    Q_PROPERTY(QString headerStatus READ headerStatus NOTIFY headerChanged)
    Q_PROPERTY(QString headerFingerprint READ headerFingerprint NOTIFY headerChanged)
    Q_PROPERTY(bool headerOnline READ headerOnline NOTIFY headerChanged)
    // The open one-to-one conversation's peer can be called (reachable, not blocked).
    Q_PROPERTY(bool openCanContact READ openCanContact NOTIFY headerChanged)
    Q_PROPERTY(bool stranger READ stranger NOTIFY headerChanged)
    // The open group is a stranger's request: who made it, for the line above its messages.
    Q_PROPERTY(bool openIsRequest READ openIsRequest NOTIFY headerChanged)
    Q_PROPERTY(QString requestText READ requestText NOTIFY headerChanged)
    // Grows when the open conversation's history changes (its media library, its members).
    Q_PROPERTY(int historyRevision READ historyRevision NOTIFY historyChanged)
public:
    // A file card's buttons.
    enum FileAction { Accept, Decline, Cancel, Retry, Open, Reveal, Download };
    Q_ENUM(FileAction)

    explicit ConversationState(ChatNode *node, QObject *parent = nullptr);
    static ConversationState *create(QQmlEngine *engine, QJSEngine *);
    // Whether the user can see the window now (true when it cannot be told).
    void setVisibilityCheck(std::function<bool()> visible) { _visible = std::move(visible); }

    QString openId() const { return _open; }
    bool openIsGroup() const { return isGroupConversation(_open); }
    MessageListModel *messages() { return &_messages; }
    QString headerTitle() const;
    QString headerStatus() const;
    QString headerFingerprint() const { return _open.isEmpty() || openIsGroup() ? QString() : fingerprint(_open); }
    bool headerOnline() const;
    bool openCanContact() const;
    bool stranger() const;
    bool openIsRequest() const;
    QString requestText() const;
    int historyRevision() const { return _historyRevision; }
    // The group's id when the open conversation is a group.
    std::optional<QString> openGroup() const;
    bool openIsActiveGroup() const;

    Q_INVOKABLE void open(const QString &conversationId);
    Q_INVOKABLE void close() { open(QString()); }
    Q_INVOKABLE void recall(const QString &itemId);
    Q_INVOKABLE void deleteLocally(const QString &itemId);
    // Brings back the message deleted last, while its notice offers "Hoàn tác".
    Q_INVOKABLE void undoDelete();
    Q_INVOKABLE void retry(const QString &itemId);
    Q_INVOKABLE void fileAction(const QString &itemId, palvero::ui::ConversationState::FileAction action);
    // The open conversation's shared pictures ("image"), videos, links or files, by month, newest
    // first: [{label, count, entries: [{itemId, name, size, sender, time, local, url, link, tip,
    // fetchable, status}]}]: `status` says why a file that is not here cannot be fetched.
    Q_INVOKABLE QVariantList media(const QString &kind) const;
    // Fetches a file the library lists but this machine does not have.
    Q_INVOKABLE void fetchFile(const QString &itemId);
    Q_INVOKABLE void markReadIfSeen();
    // The open request: taken up (false when the user's groups are full), turned down, or
    // turned down with its maker blocked.
    Q_INVOKABLE bool acceptRequest();
    Q_INVOKABLE void declineRequest();
    Q_INVOKABLE void blockRequester();

Q_SIGNALS:
    void openChanged();
    void headerChanged();
    void historyChanged();
    // Something the user asked for did not work out later, in words for a notice.
    void notice(const QString &text);

private:
    enum class ItemEvent { added, changed, removed };
    void _onItem(const QString &conversationId, const QString &itemId, ItemEvent what);
    void _historyMoved();
    // A notice for later (the desktop answers after the call), unless this object is gone by then.
    std::function<void()> _noticeLater(const QString &text);

    ChatNode *_node;
    MessageListModel _messages;
    QString _open;
    std::optional<std::pair<ChatItem, qsizetype>> _deleted; // the last local delete and its place, for its undo
    std::function<bool()> _visible;
    int _historyRevision = 0;
    QTimer _minute;
};

// The line under the open conversation: sends texts and files to a peer or a group, so the views
// never tell the two apart.
class Composer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(int maxText READ maxText CONSTANT)
public:
    static constexpr int kMaxText = kMaxTextLength;

    Composer(ChatNode *node, ConversationState *conversation, QObject *parent = nullptr);
    static Composer *create(QQmlEngine *engine, QJSEngine *);

    bool canSend() const;
    static int maxText() { return kMaxText; }
    // Empty when sent (or nothing to send); otherwise why it was not, and the text stays.
    Q_INVOKABLE QString sendText(const QString &text);
    Q_INVOKABLE static QString sendProblem(const QString &text);
    // Sends each regular file of `paths` (local paths or file URLs) in turn; folders are skipped.
    // Empty when all went; otherwise what went wrong, for a notice.
    Q_INVOKABLE QString sendFiles(const QVariantList &paths);

Q_SIGNALS:
    void canSendChanged();

private:
    ChatNode *_node;
    ConversationState *_conversation;
};

} // namespace palvero::ui
