#include "node/file_transfers.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "base/fileio.h"
#include "crypto/identity.h"
#include "node/node_context.h"
#include "store/settings.h"
#include "store/store.h"
#include "wire/file_messages.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace palvero {

namespace {
// This pattern has to stay in step with the names _partFile makes, because pruning deletes files
// by it.
bool isOurPartialName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.[0-9a-f]{32}\\.part$"));
    return pattern.match(name).hasMatch();
}

// A missing file gives -1, which no real size equals; 0 would pass for an empty file.
qint64 fileLength(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}
} // namespace

FileTransfers::FileTransfers(NodeContext &node) : _node(node) {}

// The name depends on the id alone, so a later attempt, even after a restart, finds the data
// already received. Hashing gives a fixed length and no path characters whatever the id contains.
QString FileTransfers::_partFile(const QString &fileId) const
{
    const QString hex = QString::fromLatin1(crypto::sha256(fileId.toUtf8()).toHex().left(32));
    return QDir(_node.downloadDir()).filePath(QLatin1Char('.') + hex + QStringLiteral(".part"));
}

// Claims a free name by creating an empty file there, and returns its path. The caller must rename
// onto that placeholder or remove it. The number goes before the last dot: if "a.tar.gz" is taken,
// "a.tar (1).gz" comes next.
QString FileTransfers::_reserveName(const QString &name) const
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    const QDir dir(_node.downloadDir());
    for (int n = 0; n <= kMaxNumbered; ++n) {
        const QString candidate = n == 0 ? name : base + QStringLiteral(" (%1)").arg(n) + ext;
        const QString path = dir.filePath(candidate);
        // O_EXCL makes the test and the creation one step, so two receptions that finish together
        // cannot get the same name.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is worth another number; an error such as a missing permission would
        // come back for every candidate.
        if (errno != EEXIST) throwFileError(QStringLiteral("create"), path, "open", errno);
    }
    throw FileError(QStringLiteral("No free name for %1").arg(name));
}

FileInfo *FileTransfers::_file(const QString &conversationId, const QString &itemId)
{
    ChatItem *item = _node.findItem(conversationId, itemId);
    return item && item->file ? &*item->file : nullptr;
}

void FileTransfers::_touch(const QString &conversationId, const QString &itemId)
{
    if (ChatItem *item = _node.findItem(conversationId, itemId)) _node.itemChanged(*item);
}

void FileTransfers::_setState(const QString &conversationId, const QString &itemId, FileState state)
{
    ChatItem *item = _node.findItem(conversationId, itemId);
    if (!item || !item->file) return;
    item->file->state = state;
    _node.itemChanged(*item);
}

void FileTransfers::_setCancelled(const QString &conversationId, const QString &itemId, Canceller by)
{
    ChatItem *item = _node.findItem(conversationId, itemId);
    if (!item || !item->file || item->file->state == FileState::done) return;
    FileInfo &f = *item->file;
    // Both sides may cancel at once: whoever was first keeps the word.
    if (f.state != FileState::failed || f.cancelledBy == Canceller::none) f.cancelledBy = by;
    f.state = FileState::failed;
    _node.itemChanged(*item);
}

// "user" tells the other side that a person chose this, so it reads as cancelled, not as a fault.
QCoro::Task<void> FileTransfers::_tellCancelled(std::shared_ptr<SecureChannel> channel, QString itemId)
{
    QCoro::Task<bool> telling = sendQuietly(channel, FileCancel {itemId, true}.toJson());
    co_await telling;
}

// ---- Sending side

QCoro::Task<ChatItem> FileTransfers::sendFile(QString conversationId, QString file)
{
    const QFileInfo info(file);
    QFile probe(file);
    // The length is read first: a file that cannot be read makes no item.
    if (!info.isFile() || !probe.open(QIODevice::ReadOnly))
        throw FileError(QStringLiteral("Không mở được \"%1\": %2").arg(info.fileName(), probe.errorString()));
    FileInfo f;
    f.name = info.fileName();
    f.size = probe.size();
    f.path = info.absoluteFilePath();
    f.state = FileState::pending;
    probe.close();
    ChatItem item;
    item.id = newId();
    item.peer = conversationId;
    item.out = true;
    item.ts = clock::nowMs();
    item.status = MessageStatus::pending;
    item.file = std::move(f);
    _node.addItem(item);
    // Without a channel the outbox offers it on the next connection (files are never relayed).
    const QString id = item.id;
    QCoro::Task<bool> offering = _node.sendWithOneRetry(
        conversationId, [this, conversationId, id](std::shared_ptr<SecureChannel> channel) { return _sendOffer(channel, conversationId, id); },
        [this, conversationId, id] {
            const FileInfo *now = _file(conversationId, id);
            return now && now->state == FileState::pending;
        });
    co_await offering;
    const ChatItem *result = _node.findItem(conversationId, item.id);
    ChatItem answer = result ? *result : item;
    co_return answer;
}

QCoro::Task<void> FileTransfers::_sendOffer(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId)
{
    ChatItem *item = _node.findItem(conversationId, itemId);
    if (!item || !item->file) co_return;
    if (!item->file->path || !QFileInfo(*item->file->path).isFile()) {
        _setState(conversationId, itemId, FileState::failed);
        co_return;
    }
    bool switched = false;
    if (item->file->state == FileState::pending) {
        // A fresh offer is a fresh attempt: an earlier cancel must not stop its stream.
        _cancelled.remove(itemId);
        item->file->state = FileState::offered;
        item->file->cancelledBy = Canceller::none;
        _node.itemChanged(*item);
        switched = true;
    }
    const Json offer = FileOffer {itemId, item->ts, item->file->name, item->file->size}.toJson();
    try {
        QCoro::Task<void> sending = channel->sendJson(offer);
        co_await sending;
    } catch (...) {
        const FileInfo *now = _file(conversationId, itemId);
        if (switched && now && now->state == FileState::offered) _setState(conversationId, itemId, FileState::pending);
        channel->close();
    }
}

QCoro::Task<void> FileTransfers::_sendFileData(std::shared_ptr<SecureChannel> channel, QString conversationId,
                                               QString itemId, qint64 from)
{
    while (_sending.contains(itemId)) {
        _superseded.insert(itemId);
        const Shared<> running = _sending.value(itemId);
        QCoro::Task<Unit> ending = running.wait();
        co_await ending;
    }
    _superseded.remove(itemId);
    if (_cancelled.contains(itemId)) co_return;
    Shared<> done;
    _sending.insert(itemId, done);
    try {
        QCoro::Task<void> streaming = _streamFile(channel, conversationId, itemId, from);
        co_await streaming;
    } catch (...) {
        qCWarning(lcFiles).noquote() << QStringLiteral("Lỗi khi gửi file: %1").arg(errorText(std::current_exception()));
    }
    _sending.remove(itemId);
    done.succeed();
}

QCoro::Task<void> FileTransfers::_streamFile(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId,
                                             qint64 from)
{
    FileInfo *file = _file(conversationId, itemId);
    if (!file) co_return;
    const qint64 size = file->size;
    const QString name = file->name; // the item may be gone by the time a failure is logged
    if (from < 1 || from >= size) from = 0;
    file->state = FileState::transferring;
    file->cancelledBy = Canceller::none;
    file->transferred = from;
    _touch(conversationId, itemId);
    _awaitingDone.remove(itemId);
    QFile source(file->path.value_or(QString()));
    bool finished = false;
    try {
        if (!source.open(QIODevice::ReadOnly)) throw FileError(source.errorString());
        // The item is on disk before the first byte leaves: after a crash mid-file this side must
        // still know the file the receiver holds a part of, to go on with it.
        QCoro::Task<void> storing = _node.store().flush();
        co_await storing;
        crypto::Sha256 hash;
        QCoro::Task<void> starting = channel->sendJson(FileStart {itemId, from}.toJson());
        co_await starting;
        const QByteArray fid = itemId.toLatin1();
        qint64 offset = 0;
        int quiet = 0;
        while (!_cancelled.contains(itemId) && !_superseded.contains(itemId)) {
            QByteArray payload = readChunk(source, fid);
            const qint64 n = payload.size() - fid.size();
            if (n == 0) {
                const QString digest = QString::fromLatin1(hash.finish().toHex());
                QCoro::Task<void> ending =
                    channel->sendJson(FileEnd {itemId, digest}.toJson());
                co_await ending;
                finished = true;
                break;
            }
            hash.add(QByteArrayView(payload.constData() + fid.size(), n));
            const qint64 end = offset + n;
            if (end > from) {
                const qint64 skip = std::max<qint64>(0, from - offset);
                if (skip > 0) payload.remove(fid.size(), skip);
                QCoro::Task<void> sending = channel->_send(SecureChannel::kindChunk, std::move(payload));
                co_await sending;
                if (FileInfo *now = _file(conversationId, itemId)) now->transferred += n - skip;
                _node.progressed(conversationId, itemId);
            } else if (++quiet % 64 == 0) {
                // Re-hashing a long prefix must not hold up the loop.
                WakeUp pause;
                co_await pause.wait(0);
            }
            offset = end;
        }
    } catch (const SocketError &) {
        // The channel went: the item fails below, and the receiver resumes on the next one.
    } catch (...) {
        qCWarning(lcFiles).noquote() << QStringLiteral("Không gửi được file \"%1\": %2").arg(name, errorText(std::current_exception()));
    }
    source.close();
    if (finished) {
        // Done only when the receiver says so; a channel lost before that fails the item.
        _awaitingDone.insert(itemId, channel);
        co_return;
    }
    const FileInfo *now = _file(conversationId, itemId);
    if (now && now->state == FileState::transferring) _setState(conversationId, itemId, FileState::failed);
}

// ---- Receiving side

QCoro::Task<void> FileTransfers::_onFileMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                                QString type, Json m)
{
    const QString from = peer->id();
    const std::optional<QString> fid = jsonText(m, "fid");
    if (type == QLatin1String(FileOffer::kType)) {
        QCoro::Task<void> offer = _onOffer(peer, channel, m);
        co_await offer;
        co_return;
    }
    if (!fid) co_return;
    const QString id = *fid;
    if (type == QLatin1String(FileAccept::kType)) {
        ChatItem *item = _node.findItem(from, id);
        // An accept that crossed this user's cancel (or a stale "Nhận tiếp") gets the cancel
        // again at once; left unanswered, the receiver would wait for data until it gives up.
        if (item && item->out && item->file && item->file->state == FileState::failed
            && item->file->cancelledBy == Canceller::me) {
            QCoro::Task<void> telling = _tellCancelled(channel, id);
            co_await telling;
            co_return;
        }
        if (item && item->out && item->file && item->file->state != FileState::done
            && item->file->state != FileState::declined) {
            if (item->status != MessageStatus::delivered) {
                item->status = MessageStatus::delivered;
                _node.itemChanged(*item);
            }
            startDetached(_sendFileData(channel, from, id, FileAccept::fromJson(m).value().from), QStringLiteral("gửi file"));
        } else {
            QCoro::Task<bool> reply = sendQuietly(channel, FileCancel {id}.toJson());
            co_await reply;
        }
    } else if (type == QLatin1String(FileDecline::kType)) {
        ChatItem *item = _node.findItem(from, id);
        if (item && item->out && item->file) _setState(from, id, FileState::declined);
    } else if (type == QLatin1String(FileDone::kType)) {
        ChatItem *item = _node.findItem(from, id);
        if (item && item->out && item->file) {
            _awaitingDone.remove(id);
            _setState(from, id, FileDone::fromJson(m).value().ok ? FileState::done : FileState::failed);
        }
    } else if (type == QLatin1String(FileStart::kType)) {
        const auto t = _incoming.value(id);
        if (!t || t->channel != channel) co_return;
        const qint64 offset = FileStart::fromJson(m).value().from;
        if (t->started) {
            // A stream that began before this user cancelled and accepted again gave way to
            // this one: what it sent is not part of the new attempt.
            if (offset == 0) _restartIncoming(*t);
            co_return;
        }
        t->started = true;
        t->awaitStart = false;
        if (offset != t->transferred) {
            if (offset == 0) _restartIncoming(*t);
            else _failIncoming(t);
        }
    } else if (type == QLatin1String(FileEnd::kType)) {
        const auto t = _incoming.value(id);
        if (t && t->channel == channel && !t->awaitStart) _finishIncoming(t, FileEnd::fromJson(m).value().sha256);
    } else if (type == QLatin1String(FileCancel::kType)) {
        _node.forgetGroupFileServing(from, id);
        if (const auto t = _incoming.value(id); t && isGroupConversation(t->conversationId) && t->channel == channel) {
            _failIncoming(t, false, false);
            co_return;
        }
        ChatItem *item = _node.findItem(from, id);
        if (!item || !item->file) co_return;
        if (item->out) {
            // The receiver stops the stream it is getting, but may ask again later ("Nhận tiếp"):
            // unlike the user's own cancel, this must not refuse that later request.
            if (_sending.contains(id)) _superseded.insert(id);
        } else if (const auto t = _incoming.value(id)) {
            _failIncoming(t, true, false);
        }
        item = _node.findItem(from, id);
        if (item && item->file && item->file->state != FileState::done) {
            if (FileCancel::fromJson(m).value().user) _setCancelled(from, id, Canceller::peer);
            else _setState(from, id, FileState::failed);
        }
    }
}

QCoro::Task<void> FileTransfers::_onOffer(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel, Json m)
{
    const QString from = peer->id();
    const std::optional<FileOffer> offer = FileOffer::fromJson(m);
    if (!offer || _node.isBlocked(from)) co_return;
    const QString fid = offer->fid;
    ChatItem *existing = _node.findItem(from, fid);
    if (!existing) {
        const std::optional<qint64> size = offer->size;
        if (!size || *size < 0 || *size > kMaxFileSize) co_return;
        if (_node.isStranger(from) && !strangerOffers.allow(from, clock::nowMs())) {
            // Not now rather than no: the sender's file turns failed, which its user may send
            // again later, where a decline would claim that this user refused it.
            QCoro::Task<bool> reply = sendQuietly(channel, FileCancel {fid}.toJson());
            co_await reply;
            co_return;
        }
        ChatItem item;
        item.id = fid;
        item.peer = from;
        item.out = false;
        item.ts = _node.senderTime(offer->ts);
        item.status = MessageStatus::delivered;
        FileInfo f;
        f.name = safeFileName(offer->name.value_or(QString()));
        f.size = *size;
        f.state = FileState::offered;
        item.file = std::move(f);
        _node.receiveItem(std::move(item), _node.mayReachMeOver(*peer, channel));
        co_return;
    }
    if (!existing->file || existing->out) co_return;
    if (existing->file->state == FileState::done) {
        QCoro::Task<bool> recording = _onRecord(from, fid);
        if (!co_await recording) co_return;
        QCoro::Task<bool> reply = sendQuietly(channel, FileDone {fid, true}.toJson());
        co_await reply;
    } else if (existing->file->state == FileState::declined) {
        QCoro::Task<bool> reply = sendQuietly(channel, FileDecline {fid}.toJson());
        co_await reply;
    } else if (existing->file->state == FileState::failed && !_incoming.contains(fid)) {
        existing->file->state = FileState::offered;
        existing->file->cancelledBy = Canceller::none;
        existing->file->transferred = 0;
        _node.itemChanged(*existing);
    } else if (const auto stale = _incoming.value(fid); stale && (stale->channel != channel || stale->channel->closed())) {
        // The sender offers again only when it streams nothing: the transfer waiting on the
        // older channel is dead. The user accepted this file, so it goes on from its partial data.
        _failIncoming(stale, false, false, false);
        startDetached(acceptFile(from, fid), QStringLiteral("nhận tiếp file"));
    }
}

// Merges simultaneous calls for one item: the first does the work, and later ones wait for its end
// and return without learning whether it failed.
QCoro::Task<void> FileTransfers::acceptFile(QString conversationId, QString itemId)
{
    if (_accepting.contains(itemId)) {
        QCoro::Task<Unit> same = _accepting.value(itemId).wait();
        co_await same;
        co_return;
    }
    Shared<> done;
    _accepting.insert(itemId, done);
    std::exception_ptr failure;
    try {
        QCoro::Task<void> accepting = _acceptFile(conversationId, itemId);
        co_await accepting;
    } catch (...) {
        // Held back until the entry is removed and the waiters are woken. Throwing at once would
        // leave them waiting, along with every later accept of this item.
        failure = std::current_exception();
    }
    _accepting.remove(itemId);
    done.succeed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> FileTransfers::_acceptFile(QString conversationId, QString itemId)
{
    const auto acceptable = [&] {
        const ChatItem *item = _node.findItem(conversationId, itemId);
        if (!item || item->out || !item->file || isGroupConversation(conversationId)) return false;
        const FileState s = item->file->state;
        return s == FileState::offered || s == FileState::failed || s == FileState::transferring;
    };
    if (!acceptable()) co_return;
    // Verified earlier but not saved (the folder refused the name): save it now, no data needed.
    if (FileInfo *f = _file(conversationId, itemId); f && f->sha && f->state == FileState::failed) {
        const QString part = _partFile(itemId);
        if (fileLength(part) == f->size) {
            QCoro::Task<std::optional<crypto::Sha256>> hashing = hashFilePrefix(part, f->size);
            std::optional<crypto::Sha256> hash = co_await hashing;
            f = _file(conversationId, itemId);
            if (f && hash && QString::fromLatin1(hash->finish().toHex()) == *f->sha) {
                const QString name = f->name;
                _saveVerified(*f, part, name);
                _touch(conversationId, itemId);
                co_return;
            }
        }
        if (f) f->sha.reset();
    }
    QCoro::Task<std::shared_ptr<SecureChannel>> connecting = _node.ensureConnected(conversationId);
    std::shared_ptr<SecureChannel> channel = co_await connecting;
    if (!channel || !acceptable()) co_return;
    if (const auto running = _incoming.value(itemId)) {
        if (running->channel == channel && !channel->closed()) co_return;
        _failIncoming(running, false, false, false);
    }
    QCoro::Task<std::shared_ptr<Incoming>> opening = _openIncoming(conversationId, itemId, channel);
    std::shared_ptr<Incoming> t = co_await opening;
    if (!t) co_return;
    if (FileInfo *f = _file(conversationId, itemId)) {
        if (t->from > 0) qCInfo(lcFiles).noquote() << QStringLiteral("Nhận tiếp \"%1\" từ byte %2").arg(f->name).arg(t->from);
        f->state = FileState::transferring;
        f->transferred = t->transferred;
        _touch(conversationId, itemId);
    }
    try {
        // The offer's item is on disk before any data comes: after a crash mid-file this side must
        // still know what its partial file belongs to.
        QCoro::Task<void> storing = _node.store().flush();
        co_await storing;
        QCoro::Task<void> sending = channel->sendJson(FileAccept {itemId, t->from}.toJson());
        co_await sending;
    } catch (...) {
        // Not stored or not sent: the item turns failed, which the user sees and may try again.
        _failIncoming(t);
    }
}

QCoro::Task<std::shared_ptr<FileTransfers::Incoming>> FileTransfers::_openIncoming(QString conversationId, QString itemId,
                                                                                  std::shared_ptr<SecureChannel> channel)
{
    if (const auto existing = _incoming.value(itemId)) co_return existing;
    if (_opening.contains(itemId)) {
        QCoro::Task<std::shared_ptr<Incoming>> same = _opening.value(itemId).wait();
        co_return co_await same;
    }
    Shared<std::shared_ptr<Incoming>> result;
    _opening.insert(itemId, result);
    std::shared_ptr<Incoming> t;
    try {
        QCoro::Task<std::shared_ptr<Incoming>> opening = _openIncomingNow(conversationId, itemId, channel);
        t = co_await opening;
    } catch (...) {
        qCWarning(lcFiles).noquote() << QStringLiteral("Không mở được file tạm để nhận: %1").arg(errorText(std::current_exception()));
    }
    _opening.remove(itemId);
    result.succeed(t);
    co_return t;
}

QCoro::Task<std::shared_ptr<FileTransfers::Incoming>> FileTransfers::_openIncomingNow(QString conversationId, QString itemId,
                                                                                     std::shared_ptr<SecureChannel> channel)
{
    const FileInfo *f = _file(conversationId, itemId);
    if (!f) co_return std::shared_ptr<Incoming>();
    const qint64 size = f->size;
    if (!QDir().mkpath(_node.downloadDir())) throw FileError(QStringLiteral("Cannot create %1").arg(_node.downloadDir()));
    const QString part = _partFile(itemId);
    auto t = std::make_shared<Incoming>();
    t->conversationId = conversationId;
    t->itemId = itemId;
    t->channel = channel;
    t->partFile = part;
    t->size = size;
    const qint64 length = fileLength(part);
    if (length > 0 && length < size) {
        QCoro::Task<std::optional<crypto::Sha256>> hashing = hashFilePrefix(part, length);
        std::optional<crypto::Sha256> hash = co_await hashing;
        if (hash) {
            t->hash = std::move(*hash);
            t->from = length;
        }
    }
    if (const auto raced = _incoming.value(itemId)) co_return raced;
    if (FileInfo *now = _file(conversationId, itemId)) now->cancelledBy = Canceller::none;
    t->awaitStart = _dropped.take(itemId).lock() == channel;
    t->sink = std::make_unique<QFile>(part);
    // Each chunk goes to the system in one write; nothing waits in a buffer of ours.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
        | (t->from > 0 ? QIODevice::Append : QIODevice::Truncate);
    if (!t->sink->open(mode)) throw FileError(QStringLiteral("Cannot open %1: %2").arg(part, t->sink->errorString()));
    if (t->from == 0) t->hash = crypto::Sha256();
    t->transferred = t->from;
    t->lastActivity = clock::nowMs();
    _incoming.insert(itemId, t);
    co_return t;
}

void FileTransfers::_restartIncoming(Incoming &t)
{
    t.sink->close();
    if (!t.sink->open(QIODevice::WriteOnly | QIODevice::Unbuffered | QIODevice::Truncate)) {
        qCWarning(lcFiles).noquote() << QStringLiteral("Không mở lại được file tạm: %1").arg(t.sink->errorString());
    }
    t.hash = crypto::Sha256();
    t.transferred = 0;
    t.from = 0;
    if (FileInfo *f = _file(t.conversationId, t.itemId)) {
        f->transferred = 0;
        _touch(t.conversationId, t.itemId);
    }
}

void FileTransfers::_onChunk(const std::shared_ptr<SecureChannel> &channel, const QString &fileId, const QByteArray &data)
{
    const auto t = _incoming.value(fileId);
    if (!t || t->channel != channel || t->awaitStart) return;
    if (!t->started) {
        t->started = true;
        if (t->from > 0) _restartIncoming(*t);
    }
    if (t->transferred + data.size() > t->size) {
        _failIncoming(t);
        return;
    }
    t->lastActivity = clock::nowMs();
    if (!t->sink->isOpen() || t->sink->write(data) != data.size()) {
        qCWarning(lcFiles).noquote() << QStringLiteral("Không ghi được file đang nhận: %1").arg(t->sink->errorString());
        _failIncoming(t);
        return;
    }
    t->hash.add(data);
    t->transferred += data.size();
    ++t->chunks;
    if (FileInfo *f = _file(t->conversationId, t->itemId)) f->transferred = t->transferred;
    _node.progressed(t->conversationId, t->itemId);
}

bool FileTransfers::_saveVerified(FileInfo &file, const QString &partFile, const QString &name)
{
    // The data is whole and verified: it is never thrown away for want of a name.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
    QString problem;
    for (const QString &candidate : {name, QStringLiteral("file") + ext}) {
        try {
            const QString target = _reserveName(candidate);
            if (::rename(QFile::encodeName(partFile).constData(), QFile::encodeName(target).constData()) != 0) {
                const int err = errno;
                QFile::remove(target);
                throwFileError(QStringLiteral("rename"), partFile, "rename", err);
            }
            file.path = target;
            file.state = FileState::done;
            file.transferred = file.size;
            file.problem.reset();
            return true;
        } catch (const Error &e) {
            problem = e.text();
        }
    }
    qCWarning(lcFiles).noquote() << QStringLiteral("Không lưu được \"%1\": %2").arg(name, problem);
    file.state = FileState::failed;
    file.problem = problem;
    return false;
}

void FileTransfers::_finishIncoming(const std::shared_ptr<Incoming> &t, const std::optional<QString> &digest)
{
    _incoming.remove(t->itemId);
    const bool closedCleanly = t->sink->isOpen() && t->sink->flush();
    t->sink->close();
    const QString actual = QString::fromLatin1(t->hash.finish().toHex());
    ChatItem *item = _node.findItem(t->conversationId, t->itemId);
    if (!item || !item->file) return;
    FileInfo &f = *item->file;
    const bool group = item->isGroup();
    // A group copy may come from any member: only the author's signed hash counts.
    const std::optional<QString> expected = group ? f.sha : digest;
    // What is on disk must be all of it: a full disk can leave less than was written.
    const bool intact = closedCleanly && t->transferred == f.size && expected == actual && fileLength(t->partFile) == f.size;
    bool saved = false;
    if (intact) {
        if (!item->isGroup()) f.sha = actual;
        saved = _saveVerified(f, t->partFile, f.name);
    } else {
        QFile::remove(t->partFile);
        f.state = FileState::failed;
    }
    _node.itemChanged(*item);
    startDetached(_reportFinished(t->channel, t->conversationId, t->itemId, saved), QStringLiteral("báo đã nhận file"));
    if (!group) return;
    if (intact) _node.forgetGroupFileHolders(t->itemId);
    else _tryNextHolder(t->conversationId, t->itemId);
}

QCoro::Task<bool> FileTransfers::_onRecord(QString conversationId, QString itemId)
{
    // A flush that fails keeps the item unsaved; one that ran while the item changed again
    // leaves it unsaved too, which a second one settles.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QCoro::Task<void> storing = _node.store().flush();
        co_await storing;
        if (!_node.store().isUnsaved(conversationId, itemId)) co_return true;
    }
    co_return false;
}

QCoro::Task<void> FileTransfers::_reportFinished(std::shared_ptr<SecureChannel> channel, QString conversationId, QString fid, bool ok)
{
    try {
        // The saved file is on record before the sender hears it arrived: killed in between,
        // this side would otherwise come back without it while the sender counts it delivered.
        if (ok) {
            QCoro::Task<bool> recording = _onRecord(conversationId, fid);
            if (!co_await recording) co_return; // the sender's next offer is answered once it is
        }
        QCoro::Task<void> reply = channel->sendJson(FileDone {fid, ok}.toJson());
        co_await reply;
    } catch (...) {
        // Not sent: the sender's next offer of this file is answered then.
    }
}

void FileTransfers::dropGroupFileFrom(const QString &fileId, const std::shared_ptr<SecureChannel> &channel)
{
    const auto t = _incoming.value(fileId);
    if (t && isGroupConversation(t->conversationId) && t->channel == channel) _failIncoming(t, false, false);
}

QCoro::Task<GroupFetch> FileTransfers::fetchGroupFile(QString conversationId, QString itemId,
                                                      std::shared_ptr<SecureChannel> channel,
                                                      std::function<bool()> stillWanted)
{
    if (_incoming.value(itemId)) co_return GroupFetch::settled; // another attempt already runs
    QCoro::Task<std::shared_ptr<Incoming>> opening = _openIncoming(conversationId, itemId, channel);
    std::shared_ptr<Incoming> t = co_await opening;
    if (!t) co_return GroupFetch::gaveUp;
    if (t->channel != channel) co_return GroupFetch::settled;
    if (!stillWanted()) { // cancelled while the partial file was being read
        _failIncoming(t, true, false, false);
        co_return GroupFetch::settled;
    }
    if (ChatItem *now = _node.findItem(conversationId, itemId); now && now->file) {
        now->file->state = FileState::transferring;
        now->file->transferred = t->transferred;
        _node.itemChanged(*now);
    }
    try {
        const Json get = GroupFileGet {conversationId.mid(2), itemId, t->from}.toJson();
        QCoro::Task<void> sending = channel->sendJson(get);
        co_await sending;
        co_return GroupFetch::asked;
    } catch (...) {
        // The member's channel failed under the request: the next member is asked instead.
        _failIncoming(t, false, false, false);
    }
    co_return GroupFetch::tryNext;
}

void FileTransfers::_tryNextHolder(const QString &conversationId, const QString &itemId)
{
    if (_node.stopped()) return;
    startDetached(_node.askNextGroupFileHolder(conversationId, itemId), QStringLiteral("tải file nhóm"));
}

void FileTransfers::_failIncoming(const std::shared_ptr<Incoming> &t, bool discard, bool notifyPeer, bool tryNext)
{
    if (_incoming.value(t->itemId) != t) return;
    _incoming.remove(t->itemId);
    // Only worth keeping while that channel lives: the others go, so the table stays small.
    if (_dropped.size() >= 256) _dropped.removeIf([](const auto &entry) { return entry.value().expired(); });
    _dropped.insert(t->itemId, t->channel);
    t->sink->close();
    if (discard) QFile::remove(t->partFile);
    _setState(t->conversationId, t->itemId, FileState::failed);
    if (notifyPeer)
        startDetached(
            [](std::shared_ptr<SecureChannel> channel, QString fid) -> QCoro::Task<void> {
                QCoro::Task<bool> telling = sendQuietly(channel, FileCancel {fid}.toJson());
                co_await telling;
            }(t->channel, t->itemId),
            QStringLiteral("báo hủy nhận file"));
    if (tryNext && isGroupConversation(t->conversationId)) _tryNextHolder(t->conversationId, t->itemId);
}

QCoro::Task<void> FileTransfers::declineFile(QString conversationId, QString itemId)
{
    ChatItem *item = _node.findItem(conversationId, itemId);
    if (!item || item->out || !item->file || item->file->state != FileState::offered) co_return;
    _setState(conversationId, itemId, FileState::declined);
    QCoro::Task<void> telling = _node.trySend(conversationId, FileDecline {itemId}.toJson());
    co_await telling;
}

QCoro::Task<void> FileTransfers::cancelTransfer(QString conversationId, QString itemId)
{
    ChatItem *item = _node.findItem(conversationId, itemId);
    if (!item || !item->file) co_return;
    const FileState s = item->file->state;
    if (s != FileState::transferring && s != FileState::offered && s != FileState::pending) co_return;
    const bool out = item->out;
    if (isGroupConversation(conversationId)) {
        // Nothing is sent: the holder's stream ends when the channel sees no taker.
        _node.forgetGroupFileHolders(itemId);
        if (const auto t = _incoming.value(itemId)) _failIncoming(t, true, false, false);
        _setCancelled(conversationId, itemId, Canceller::me);
        co_return;
    }
    if (out) _cancelled.insert(itemId);
    else if (const auto t = _incoming.value(itemId)) _failIncoming(t, true, false);
    _setCancelled(conversationId, itemId, Canceller::me);
    QCoro::Task<void> telling =
        _node.trySend(conversationId, FileCancel {itemId, true}.toJson());
    co_await telling;
}

QCoro::Task<void> FileTransfers::_resumeIncomingFiles(QString peerId)
{
    // Picks the files of this peer that broke off without anyone cancelling and still have a
    // partial file. The ids are collected first, because accepting waits and the list may change
    // in the meantime.
    std::vector<QString> due;
    if (const ChatList *list = _node.store().chats.find(peerId))
        for (const ChatItem &i : *list)
            if (!i.out && i.file && (i.file->state == FileState::failed || i.file->state == FileState::transferring)
                && i.file->cancelledBy == Canceller::none && !_incoming.contains(i.id) && QFileInfo::exists(_partFile(i.id)))
                due.push_back(i.id);
    for (const QString &id : due) {
        QCoro::Task<void> accepting = acceptFile(peerId, id);
        co_await accepting;
    }
}

void FileTransfers::_failStalledTransfers()
{
    const qint64 now = clock::nowMs();
    for (const auto &t : std::vector<std::shared_ptr<Incoming>>(_incoming.cbegin(), _incoming.cend())) {
        if (now - t->lastActivity <= kStallMs) continue;
        const FileInfo *f = _file(t->conversationId, t->itemId);
        qCWarning(lcFiles).noquote() << QStringLiteral("Ngừng nhận \"%1\" vì không có dữ liệu mới").arg(f ? f->name : t->itemId);
        _failIncoming(t);
    }
}

// Deletes partial files that nobody has written to for a long time. Every chunk written renews the
// modification time, so age counts from the last data received.
void FileTransfers::_prunePartialFiles()
{
    const QDir dir(_node.downloadDir());
    if (!dir.exists()) return;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock::nowMs());
    // Only names that can be ours are looked at: the folder may hold thousands of received files.
    for (const QFileInfo &info : dir.entryInfoList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden | QDir::System)) {
        // Only this program's partial files: a received file may well end in ".part" too.
        if (!isOurPartialName(info.fileName())) continue;
        // A file dated in the future gives a negative age and is kept.
        if (info.lastModified().msecsTo(now) > kPartialAgeMs) QFile::remove(info.absoluteFilePath());
    }
}

void FileTransfers::_onChannelClosed(const QString &peerId, const std::shared_ptr<SecureChannel> &channel)
{
    // The partial data stays for a later resume, and no cancel is sent because the channel that
    // would carry it is gone.
    for (const auto &t : std::vector<std::shared_ptr<Incoming>>(_incoming.cbegin(), _incoming.cend()))
        if (t->channel == channel) _failIncoming(t, false, false);
    // A stream that ended but was never confirmed would otherwise stay "transferring" for good.
    for (const QString &fid : std::vector<QString>(_awaitingDone.keyBegin(), _awaitingDone.keyEnd())) {
        if (_awaitingDone.value(fid) != channel) continue;
        _awaitingDone.remove(fid);
        const FileInfo *f = _file(peerId, fid);
        // A newer stream of the same file may already be running on another channel; its state is
        // left alone.
        if (f && f->state == FileState::transferring && !_sending.contains(fid)) _setState(peerId, fid, FileState::failed);
    }
}

// Closes the files and nothing else. Entries, states and partial files stay, so an item left as
// transferring can be resumed later.
void FileTransfers::_closeAll()
{
    for (const auto &t : std::as_const(_incoming)) t->sink->close();
}

// The partial files go with the conversation. The peer is not told and no other group holder is
// asked, since nobody wants the file any more.
void FileTransfers::_dropConversation(const QString &conversationId)
{
    for (const auto &t : std::vector<std::shared_ptr<Incoming>>(_incoming.cbegin(), _incoming.cend()))
        if (t->conversationId == conversationId) _failIncoming(t, true, false, false);
}

} // namespace palvero
