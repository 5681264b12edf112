#include "node/avatars.h"

#include "base/clock.h"
#include "base/fileio.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"
#include "discovery/discovery.h"
#include "node/node_context.h"
#include "store/settings.h"
#include "store/store.h"
#include "wire/avatar_messages.h"

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

namespace palvero {

namespace {
// Caps the memory used at 524289 bytes however large the file is. A file that cannot be opened
// gives nullopt, an empty one an empty array.
std::optional<QByteArray> readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.read(Avatars::kMaxAvatarBytes + 1);
}
} // namespace

Avatars::Avatars(NodeContext &node) : _node(node) {}

// The first 16 hex digits stand for 8 hash bytes. Both ends must cut it the same way, since a
// received picture is checked against the announced value.
QString Avatars::avatarHashOf(QByteArrayView bytes) { return QString::fromLatin1(crypto::sha256(bytes).toHex().left(16)); }

QString Avatars::_myAvatarFile() const { return QDir(_node.store().folder()).filePath(QStringLiteral("avatar.png")); }

QString Avatars::_cachedAvatarFile(const QString &id) const
{
    return QDir(_node.store().folder()).filePath(QStringLiteral("avatars/") + id + QStringLiteral(".png"));
}

// The hash is recomputed from the picture file, so this must run before ownHash is used, which
// until then reports no picture.
void Avatars::_loadOwnAvatarHash()
{
    const std::optional<QByteArray> bytes = readSmallFile(_myAvatarFile());
    _avatarHash = bytes ? std::optional<QString>(avatarHashOf(*bytes)) : std::nullopt;
}

std::optional<QString> Avatars::avatarFor(const QString &id) const
{
    if (id == _node.identity().id()) {
        const QString own = _myAvatarFile();
        return QFile::exists(own) ? std::optional<QString>(own) : std::nullopt;
    }
    if (isGroupConversation(id) || !isPeerId(id)) return std::nullopt;
    auto p = _node.peer(id);
    // Both the recorded hash and the file are needed, because the bound on strangers' pictures
    // deletes a file and leaves its hash.
    if (!p || !p->contact->av) return std::nullopt;
    const QString cached = _cachedAvatarFile(id);
    return QFile::exists(cached) ? std::optional<QString>(cached) : std::nullopt;
}

QCoro::Task<void> Avatars::setAvatar(std::optional<QByteArray> png)
{
    if (png && png->size() > kMaxAvatarBytes) co_return;
    if (!png || png->isEmpty()) {
        QFile::remove(_myAvatarFile());
        _avatarHash.reset();
    } else {
        // Written aside and renamed: a crash never leaves a truncated picture under a valid hash.
        QCoro::Task<void> writing = writeFileAtomicallyOffThread(_myAvatarFile(), *png);
        co_await writing;
        _avatarHash = avatarHashOf(*png);
    }
    if (Discovery *d = _node.discovery()) d->announce();
    const Json news = AvatarNews {_avatarHash}.toJson();
    for (const auto &p : _node.peerTable())
        if (p->connected()) startDetached(p->channel->sendJson(news), QStringLiteral("báo ảnh đại diện mới"));
    _node.notifyScreens();
}

QCoro::Task<void> Avatars::_syncAvatar(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel,
                                        std::optional<QString> hash)
{
    const QString id = p->id();
    if (!hash) {
        if (!p->contact->av) co_return;
        p->contact->av.reset();
        if (_node.store().contacts.contains(id)) _node.store().markContactsDirty();
        QFile::remove(_cachedAvatarFile(id));
        _node.notifyScreens();
        co_return;
    }
    if (hash == p->contact->av && QFile::exists(_cachedAvatarFile(id))) co_return;
    const qint64 now = clock::nowMs();
    if (_asked.size() > 4096)
        for (auto it = _asked.begin(); it != _asked.end();) it = now - *it > kAnswerWaitMs ? _asked.erase(it) : std::next(it);
    _asked.insert(id, now);
    QCoro::Task<bool> asking = sendQuietly(channel, avatarRequest());
    co_await asking;
}

QCoro::Task<void> Avatars::_onAvatarMessage(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel,
                                             QString type, Json m)
{
    const QString id = p->id();
    if (type == QLatin1String("avatar-get")) { // avatarRequest()
        const qint64 now = clock::nowMs();
        const auto last = _avatarAnswers.constFind(id);
        if (last != _avatarAnswers.cend() && now - last->at < 5000 && last->hash == _avatarHash) co_return;
        _avatarAnswers.insert(id, {now, _avatarHash});
        AvatarPicture answer {_avatarHash, std::nullopt};
        if (const std::optional<QByteArray> bytes = readSmallFile(_myAvatarFile())) answer.png = base64Encode(*bytes);
        QCoro::Task<bool> sending = sendQuietly(channel, answer.toJson());
        co_await sending;
        co_return;
    }
    if (type == QLatin1String(AvatarNews::kType)) {
        QCoro::Task<void> syncing = _syncAvatar(p, channel, AvatarNews::fromJson(m).hash);
        co_await syncing;
        co_return;
    }
    const auto [hash, png] = AvatarPicture::fromJson(m);
    if (!hash || !png) {
        QCoro::Task<void> clearing = _syncAvatar(p, channel, std::nullopt);
        co_await clearing;
        co_return;
    }
    // Only a picture this node asked for is written: nobody may fill the disk with them unasked.
    const auto asked = _asked.constFind(id);
    if (asked == _asked.cend() || clock::nowMs() - *asked > kAnswerWaitMs) co_return;
    if (png->size() > kMaxAvatarBase64) co_return;
    const std::optional<QByteArray> bytes = base64DecodeText(*png);
    if (!bytes) throw FormatError(QStringLiteral("Invalid Base64 in an avatar"));
    if (bytes->size() > kMaxAvatarBytes || avatarHashOf(*bytes) != *hash) co_return;
    _asked.remove(id);
    QCoro::Task<void> writing = writeFileAtomicallyOffThread(_cachedAvatarFile(id), *bytes);
    co_await writing;
    p->contact->av = *hash;
    _keepStrangerPicturesBounded(id);
    if (_node.store().contacts.contains(id)) _node.store().markContactsDirty();
    _node.notifyScreens();
}

void Avatars::_keepStrangerPicturesBounded(const QString &id)
{
    const ChatStore &store = _node.store();
    const auto idle = [&](const QString &who) { return !store.contacts.contains(who) && !store.chats.contains(who); };
    if (!idle(id)) return;
    _strangerPictures.push_back(id);
    while (int(_strangerPictures.size()) > kMaxStrangerPictures) {
        const QString oldest = _strangerPictures.front();
        _strangerPictures.pop_front();
        // A stranger may have become a contact or gained a chat since being queued, and one whose
        // picture changed is queued twice. With A both first and last among 33 entries, dropping
        // the first keeps A's file.
        if (!idle(oldest) || std::count(_strangerPictures.begin(), _strangerPictures.end(), oldest)) continue;
        // The hash stays, so announcements of the same picture do not fetch it again and again.
        QFile::remove(_cachedAvatarFile(oldest));
    }
}

} // namespace palvero
