#pragma once
// The node's profile pictures: the own picture with its announced hash, and peers' pictures
// fetched over the channel only when their announced hash differs from the cached one.

#include "base/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <array>
#include <QCoro/QCoroTask>
#include <deque>
#include <memory>
#include <optional>

namespace palvero {

class NodeContext;
class SecureChannel;
struct PeerState;

class Avatars {
public:
    static constexpr qint64 kMaxAvatarBytes = 524288;
    static constexpr int kMaxAvatarBase64 = 699054;
    // Pictures of strangers that did nothing the user sees, kept on disk at once; older ones go.
    static constexpr int kMaxStrangerPictures = 32;
    // How long a picture asked for may take to come.
    static constexpr qint64 kAnswerWaitMs = 60000;

    explicit Avatars(NodeContext &node);

    static QString avatarHashOf(QByteArrayView bytes);
    static constexpr std::array kMessageTypes {"avatar-get", "avatar", "avatar-new"};

    QCoro::Task<void> setAvatar(std::optional<QByteArray> png);
    std::optional<QString> avatarFor(const QString &id) const;
    const std::optional<QString> &ownHash() const { return _avatarHash; }

    void _loadOwnAvatarHash();
    QCoro::Task<void> _syncAvatar(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                  std::optional<QString> hash);
    QCoro::Task<void> _onAvatarMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                       QString type, Json message);

private:
    QString _cachedAvatarFile(const QString &id) const;
    QString _myAvatarFile() const;

    NodeContext &_node;
    std::optional<QString> _avatarHash;
    struct AvatarAnswer {
        qint64 at;
        std::optional<QString> hash;
    };
    QHash<QString, AvatarAnswer> _avatarAnswers; // per peer: when and with which hash it was last answered
    QHash<QString, qint64> _asked;               // per peer: when its picture was asked for
    std::deque<QString> _strangerPictures;       // strangers whose picture is cached, oldest first
    void _keepStrangerPicturesBounded(const QString &id);
};

} // namespace palvero
