#pragma once
// An authenticated, encrypted, ordered message pipe between two nodes over any Transport.

#include "base/async.h"
#include "base/version.h"
#include "crypto/identity.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace palvero {

// One decrypted frame: a JSON message, or a data chunk of a file transfer.
struct ChannelMessage {
    std::shared_ptr<Json> json; // set for a JSON message
    QString transferId;         // set for a data chunk
    QByteArray data;
    bool isJson() const { return bool(json); }
};

class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
public:
    enum Kind : quint8 { kindJson = 0, kindChunk = 1 };

    // How long to wait for the peer's hello; tests shorten it.
    static inline int handshakeTimeoutMs = 10000;
    // A hello is a few hundred bytes: before a peer has proved its key it may not make the
    // node hold a full-size frame.
    static constexpr qsizetype kMaxHelloPayload = 65536;
    // Tests fix the ephemeral key to check the byte layouts against known answers.
    static inline std::function<crypto::X25519Key()> ephemeralKeySource;

    static QCoro::Task<std::shared_ptr<SecureChannel>> handshake(
        std::shared_ptr<Transport> transport, Identity identity, std::optional<QString> avatarHash,
        bool outgoing, std::optional<QString> expectedPeerId = std::nullopt);

    // The hello this node sends: the only unencrypted frame.
    static Json buildHello(const Identity &identity, const std::optional<QString> &avatarHash,
                           const crypto::X25519Key &ephemeral);

    // A "profile" message: the hello's profile signed again over this channel's ephemeral key,
    // so a peer learns a new name without reconnecting. Older peers ignore the type.
    Json buildProfile(const Identity &identity, const std::optional<QString> &avatarHash) const;
    struct Profile {
        QString name;
        std::optional<QString> avatarHash;
    };
    // The profile when its signature holds for this channel's peer; nothing otherwise.
    std::optional<Profile> checkProfile(const Json &message) const;

    QCoro::Task<void> sendJson(const Json &message);
    // Completes once the frame has been flushed to the transport; fails with "Channel closed"
    // when the channel closed before its turn.
    QCoro::Task<void> _send(quint8 kind, QByteArray payload);
    // Pull side of `messages`: the next decrypted message, nothing when the input ended;
    // throws on the first frame that cannot be decoded or decrypted, and again afterwards.
    QCoro::Task<std::optional<ChannelMessage>> next();

    void close();
    bool closed() const { return _closed; }
    // Marks the channel closed without touching the transport (the owner destroys it).
    void markClosed() { _closed = true; }

    const std::shared_ptr<Transport> &transport() const { return _transport; }
    QString where() const { return _transport->where(); }
    bool isRelayed() const { return _transport->isRelayed(); }
    bool outgoing() const { return _outgoing; }
    const QString &peerId() const { return _peerId; }
    const QString &name() const { return _name; }
    const std::optional<QByteArray> &mailboxKey() const { return _mailboxKey; }
    const std::optional<QString> &avatarHash() const { return _avatarHash; }
    const QString &version() const { return _version; }
    bool profileVerified() const { return _profileVerified; }
    QByteArray peerPublicKey() const { return _peerPublicKey; }
    qint64 lastReceived() const { return _lastReceived; }
    const QByteArray &sendKey() const { return _sendKey; }
    const QByteArray &receiveKey() const { return _receiveKey; }

    SecureChannel(std::shared_ptr<Transport> transport, std::unique_ptr<FrameReader> reader);

private:
    QCoro::Task<void> _drain();
    ChannelMessage _decrypt(const Frame &frame);

    struct PendingSend {
        quint8 kind;
        QByteArray payload;
        Shared<> done;
    };

    std::shared_ptr<Transport> _transport;
    std::unique_ptr<FrameReader> _reader;
    bool _outgoing = false;
    QString _peerId, _name, _version;
    QByteArray _peerPublicKey;
    QByteArray _ownEph, _peerEph; // the ephemeral public keys of the two hellos
    std::optional<QByteArray> _mailboxKey;
    std::optional<QString> _avatarHash;
    bool _profileVerified = false;
    QByteArray _sendKey, _receiveKey;
    quint64 _sendCounter = 0, _receiveCounter = 0;
    qint64 _lastReceived = 0;
    bool _closed = false;
    std::deque<PendingSend> _queue;
    bool _draining = false;
    std::exception_ptr _failure;
};

// Byte strings covered by the signatures and the key derivation.
QByteArray helloBytes(QByteArrayView ephemeralPublic);
QByteArray mailboxBytes(QByteArrayView mailboxPublic);
QByteArray profileBytes(const QString &name, const QString &avatarHash, QByteArrayView mailboxPublic,
                        QByteArrayView ephemeralPublic);
QByteArray channelNonce(quint64 counter);

// Sends one message where nothing is left to do if it cannot go: true when it went. A channel
// that is or gets closed is no fault (what matters is sent again on the next one); any other
// failure is logged.
QCoro::Task<bool> sendQuietly(std::shared_ptr<SecureChannel> channel, Json message);

} // namespace palvero
