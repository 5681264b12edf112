#pragma once
// Files sent over the channel: offered by name and size, accepted by the receiver, streamed in
// 64 KiB chunks into a hidden partial file and verified with SHA-256 before they get their final,
// collision-free name. A transfer that stops resumes from the partial file's length.

#include "base/async.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "node/file_chunks.h"
#include "node/node_context.h"
#include "node/offer_pace.h"
#include "store/models.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <array>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace palvero {

class NodeContext;
class SecureChannel;
struct PeerState;

class FileTransfers {
public:
    static constexpr qint64 kMaxFileSize = 68719476736LL; // 64 GiB
    static constexpr int kFlushEvery = 64;             // chunks
    static constexpr qint64 kStallMs = 90000;
    static constexpr qint64 kPartialAgeMs = 7LL * 24 * 3600 * 1000;
    static constexpr int kMaxNumbered = 10000;

    struct Incoming {
        QString conversationId, itemId;
        std::shared_ptr<SecureChannel> channel; // data from any other channel is ignored
        QString partFile;
        std::unique_ptr<QFile> sink;
        crypto::Sha256 hash;
        qint64 from = 0;
        qint64 transferred = 0;
        qint64 size = 0;
        bool started = false;
        // Opened again on the channel of a transfer that was dropped: data still on its way from
        // the stream before counts for nothing until the new stream's "file-start".
        bool awaitStart = false;
        qint64 chunks = 0;
        qint64 lastActivity = 0;
    };

    explicit FileTransfers(NodeContext &node);

    // New files from strangers that may become items: per stranger and for all of them, in a minute.
    OfferPace strangerOffers {5, 20};

    static constexpr std::array kMessageTypes {"file-offer", "file-accept", "file-decline", "file-start",
                                               "file-end",   "file-done",   "file-cancel"};

    QCoro::Task<ChatItem> sendFile(QString conversationId, QString file);
    QCoro::Task<void> acceptFile(QString conversationId, QString itemId);
    QCoro::Task<void> declineFile(QString conversationId, QString itemId);
    QCoro::Task<void> cancelTransfer(QString conversationId, QString itemId);

    // Sending side
    QCoro::Task<void> _sendOffer(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId);
    QCoro::Task<void> _sendFileData(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId,
                                    qint64 from);

    // Receiving side and the node's hooks
    QCoro::Task<void> _onFileMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                     QString type, Json message);
    void _onChunk(const std::shared_ptr<SecureChannel> &channel, const QString &fileId, const QByteArray &data);
    QCoro::Task<void> _resumeIncomingFiles(QString peerId);
    void _failStalledTransfers();
    void _prunePartialFiles();
    void _onChannelClosed(const QString &peerId, const std::shared_ptr<SecureChannel> &channel);
    void _closeAll();                                   // at stop: partial files closed, kept
    void _dropConversation(const QString &conversationId); // its transfers fail, partial data goes
    QString _partFile(const QString &fileId) const;
    QString _reserveName(const QString &name) const;    // throws FileError
    std::shared_ptr<Incoming> incoming(const QString &fileId) const { return _incoming.value(fileId); }
    // The transfer of a file, resuming from its partial file; shared while one is being opened.
    QCoro::Task<std::shared_ptr<Incoming>> _openIncoming(QString conversationId, QString itemId,
                                                         std::shared_ptr<SecureChannel> channel);
    // A group file's download from one member (see NodeContext).
    void dropGroupFileFrom(const QString &fileId, const std::shared_ptr<SecureChannel> &channel);
    QCoro::Task<GroupFetch> fetchGroupFile(QString conversationId, QString itemId, std::shared_ptr<SecureChannel> channel,
                                           std::function<bool()> stillWanted);
    // For a group file, `tryNext` asks the next member holding a copy.
    void _failIncoming(const std::shared_ptr<Incoming> &t, bool discard = false, bool notifyPeer = true, bool tryNext = true);

private:
    QCoro::Task<void> _streamFile(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId,
                                  qint64 from);
    QCoro::Task<void> _onOffer(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel, Json message);
    QCoro::Task<void> _acceptFile(QString conversationId, QString itemId);
    QCoro::Task<std::shared_ptr<Incoming>> _openIncomingNow(QString conversationId, QString itemId,
                                                            std::shared_ptr<SecureChannel> channel);
    void _restartIncoming(Incoming &t);
    void _tryNextHolder(const QString &conversationId, const QString &itemId);
    void _finishIncoming(const std::shared_ptr<Incoming> &t, const std::optional<QString> &digest);
    QCoro::Task<void> _reportFinished(std::shared_ptr<SecureChannel> channel, QString conversationId, QString fid, bool ok);
    // True once the item is written to disk as it is now.
    QCoro::Task<bool> _onRecord(QString conversationId, QString itemId);
    bool _saveVerified(FileInfo &file, const QString &partFile, const QString &name);
    FileInfo *_file(const QString &conversationId, const QString &itemId);
    void _setState(const QString &conversationId, const QString &itemId, FileState state);
    // Failed on purpose, by this user or the peer; a mark already there stays.
    void _setCancelled(const QString &conversationId, const QString &itemId, Canceller by);
    QCoro::Task<void> _tellCancelled(std::shared_ptr<SecureChannel> channel, QString itemId);
    void _touch(const QString &conversationId, const QString &itemId);

    NodeContext &_node;
    QHash<QString, std::shared_ptr<Incoming>> _incoming;
    QHash<QString, Shared<>> _sending; // one running stream per outgoing file
    QSet<QString> _cancelled, _superseded;
    QHash<QString, Shared<>> _accepting;
    QHash<QString, Shared<std::shared_ptr<Incoming>>> _opening;
    QHash<QString, std::shared_ptr<SecureChannel>> _awaitingDone; // streamed whole, "file-done" not yet in
    QHash<QString, std::weak_ptr<SecureChannel>> _dropped; // the channel each dropped transfer ran on
};

} // namespace palvero
