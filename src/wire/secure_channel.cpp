#include "wire/secure_channel.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "wire/channel_messages.h"

#include <QtEndian>
#include <cstring>
#include <nlohmann/json.hpp>

namespace palvero {

// The label in front gives each kind of signature its own purpose: one made over an ephemeral key
// does not verify as one over a mailbox key.
QByteArray helloBytes(QByteArrayView eph)
{
    return QByteArray("palvero-hello-v1") + eph.toByteArray();
}

QByteArray mailboxBytes(QByteArrayView mbox)
{
    return QByteArray("palvero-mailbox-v1") + mbox.toByteArray();
}

// Both ends must build identical bytes, so the name goes in as it was sent, before cleaning, and a
// missing avatar counts as empty text. The ephemeral key at the end ties the signature to one
// connection.
QByteArray profileBytes(const QString &name, const QString &avatarHash, QByteArrayView mbox, QByteArrayView eph)
{
    return QByteArray("palvero-hello-profile-v1\n") + name.toUtf8() + '\n' + avatarHash.toUtf8() + '\n'
        + mbox.toByteArray() + eph.toByteArray();
}

// Four zero bytes, then the counter in big-endian: counter 1 gives eleven zero bytes and a final
// 1. A counter value must not repeat under the same key.
QByteArray channelNonce(quint64 counter)
{
    QByteArray nonce(12, 0);
    qToBigEndian<quint64>(counter, nonce.data() + 4);
    return nonce;
}

SecureChannel::SecureChannel(std::shared_ptr<Transport> transport, std::unique_ptr<FrameReader> reader)
    : _transport(std::move(transport)), _reader(std::move(reader))
{
}

Json SecureChannel::buildHello(const Identity &identity, const std::optional<QString> &avatarHash,
                               const crypto::X25519Key &ephemeral)
{
    HelloMessage hello;
    hello.name = identity.name();
    hello.publicKey = identity.publicKey();
    hello.ephemeral = ephemeral.publicKey();
    hello.signature = identity.sign(helloBytes(hello.ephemeral));
    hello.avatarHash = avatarHash;
    hello.appVersion = QString::fromLatin1(kAppVersion);
    hello.mailboxKey = identity.mailboxPublicKey();
    hello.mailboxSignature = identity.sign(mailboxBytes(*hello.mailboxKey));
    hello.profileSignature = identity.sign(profileBytes(hello.name, avatarHash.value_or(QString()), *hello.mailboxKey, hello.ephemeral));
    return hello.toJson();
}

namespace {

// The peer's self-description and keys, checked; everything but the traffic keys.
struct PeerHello {
    QByteArray pub, eph;
    QString peerId, name, version;
    // Set only when the mailbox signature verifies; without it the handshake still goes on.
    std::optional<QByteArray> mailboxKey;
    std::optional<QString> avatarHash;
    bool profileVerified = false;
};

PeerHello checkHello(const Json &message, const Identity &identity, const std::optional<QString> &expectedPeerId)
{
    const HelloMessage hello = HelloMessage::fromJson(message);
    PeerHello p;
    p.pub = hello.publicKey;
    p.eph = hello.ephemeral;
    if (p.pub.size() != 32 || p.eph.size() != 32) throw HandshakeException("Malformed keys");
    p.peerId = idFromPublicKey(p.pub);
    if (expectedPeerId && *expectedPeerId != p.peerId) throw HandshakeException("Peer identity mismatch");
    if (p.peerId == identity.id()) throw HandshakeException("Connected to self");
    const auto peerKey = crypto::Ed25519PublicKey::parse(p.pub);
    if (!peerKey || !peerKey->verify(helloBytes(p.eph), hello.signature)) throw HandshakeException("Bad handshake signature");

    if (hello.mailboxKey && hello.mailboxKey->size() == 32 && peerKey->verify(mailboxBytes(*hello.mailboxKey), *hello.mailboxSignature))
        p.mailboxKey = hello.mailboxKey;
    if (hello.profileSignature && p.mailboxKey)
        p.profileVerified = peerKey->verify(profileBytes(hello.name, hello.avatarHash.value_or(QString()), *p.mailboxKey, p.eph),
                                            *hello.profileSignature);
    p.name = cleanDisplayName(hello.name);
    if (p.name.isEmpty()) p.name = fingerprint(p.peerId);
    p.avatarHash = hello.avatarHash;
    p.version = cleanDisplayName(hello.appVersion);
    return p;
}

} // namespace

QCoro::Task<std::shared_ptr<SecureChannel>> SecureChannel::handshake(
    std::shared_ptr<Transport> transport, Identity identity, std::optional<QString> avatarHash, bool outgoing,
    std::optional<QString> expectedPeerId)
{
    auto reader = std::make_unique<FrameReader>(transport);
    std::exception_ptr failure;
    try {
        const crypto::X25519Key ephemeral =
            ephemeralKeySource ? ephemeralKeySource() : crypto::X25519Key::generate();
        transport->add(encodeFrame(encodeJson(buildHello(identity, avatarHash, ephemeral))));
        auto flushStep = transport->flush();
        co_await flushStep;

        reader->setLimit(kMaxHelloPayload);
        auto nextStep = reader->next(handshakeTimeoutMs);
        const auto frame = co_await nextStep;
        reader->setLimit(kMaxFramePayload);
        if (!frame) throw HandshakeException("Connection closed during handshake");
        const Json hello = decodeJson(frame->view());
        PeerHello peer = checkHello(hello, identity, expectedPeerId);

        const QByteArray ownEph = ephemeral.publicKey();
        const QByteArray shared = ephemeral.sharedSecret(peer.eph);
        // Byte-wise unsigned comparison; both keys are 32 bytes.
        const bool ownFirst = std::memcmp(ownEph.constData(), peer.eph.constData(), 32) < 0;
        const QByteArray info = ownFirst ? ownEph + peer.eph + identity.publicKey() + peer.pub
                                         : peer.eph + ownEph + peer.pub + identity.publicKey();
        const QByteArray keys = crypto::hkdfSha256("palvero-v1", shared, info, 64);

        auto channel = std::make_shared<SecureChannel>(transport, std::move(reader));
        channel->_outgoing = outgoing;
        channel->_peerId = peer.peerId;
        channel->_peerPublicKey = peer.pub;
        channel->_ownEph = ownEph;
        channel->_peerEph = peer.eph;
        channel->_name = peer.name;
        channel->_mailboxKey = peer.mailboxKey;
        channel->_avatarHash = peer.avatarHash;
        channel->_version = peer.version;
        channel->_profileVerified = peer.profileVerified;
        channel->_sendKey = ownFirst ? keys.left(32) : keys.mid(32, 32);
        channel->_receiveKey = ownFirst ? keys.mid(32, 32) : keys.left(32);
        channel->_lastReceived = clock::nowMs();
        co_return channel;
    } catch (...) {
        failure = std::current_exception();
    }
    transport->destroy();
    try {
        std::rethrow_exception(failure);
    } catch (const HandshakeException &) {
        throw;
    } catch (const std::exception &e) {
        throw HandshakeException(QString::fromUtf8(e.what()));
    }
}

Json SecureChannel::buildProfile(const Identity &identity, const std::optional<QString> &avatarHash) const
{
    const QByteArray signature = identity.sign(profileBytes(identity.name(), avatarHash.value_or(QString()), identity.mailboxPublicKey(), _ownEph));
    return ProfileMessage {identity.name(), avatarHash, signature}.toJson();
}

std::optional<SecureChannel::Profile> SecureChannel::checkProfile(const Json &message) const
{
    const auto profile = ProfileMessage::fromJson(message);
    if (!profile || !_mailboxKey) return std::nullopt;
    const auto peerKey = crypto::Ed25519PublicKey::parse(_peerPublicKey);
    if (!peerKey || !peerKey->verify(profileBytes(profile->name, profile->avatarHash.value_or(QString()), *_mailboxKey, _peerEph), profile->signature))
        return std::nullopt;
    Profile p {cleanDisplayName(profile->name), profile->avatarHash};
    if (p.name.isEmpty()) return std::nullopt;
    return p;
}

QCoro::Task<void> SecureChannel::sendJson(const Json &message)
{
    return _send(kindJson, encodeJson(message));
}

QCoro::Task<void> SecureChannel::_send(quint8 kind, QByteArray payload)
{
    Shared<> done;
    _queue.push_back({kind, std::move(payload), done});
    // A running drain finds the new entry in its loop. Starting one only when none runs keeps a
    // single writer, which flushes one frame before sealing the next.
    if (!_draining) startDetached(_drain(), QStringLiteral("gửi khung mã hóa"));
    co_await done.wait();
}

QCoro::Task<void> SecureChannel::_drain()
{
    auto self = shared_from_this(); // the queue outlives whoever started it
    _draining = true;
    while (!_queue.empty()) {
        PendingSend send = std::move(_queue.front());
        _queue.pop_front();
        if (_closed) {
            send.done.fail(std::make_exception_ptr(SocketError("Channel closed")));
            continue;
        }
        try {
            // Length prefix, ciphertext and tag written straight into one buffer.
            const qsizetype n = 1 + send.payload.size();
            QByteArray frame(4 + n + 16, Qt::Uninitialized);
            qToBigEndian<quint32>(quint32(n + 16), frame.data());
            crypto::ChaChaStream seal(true, _sendKey, channelNonce(_sendCounter++));
            const char kind = char(send.kind);
            seal.update(QByteArrayView(&kind, 1), frame.data() + 4);
            seal.update(send.payload, frame.data() + 5);
            seal.finishSeal(frame.data() + 4 + n);
            send.payload.clear();
            _transport->add(std::move(frame));
            auto flushStep = _transport->flush();
            co_await flushStep;
            send.done.succeed();
        } catch (...) {
            send.done.fail(std::current_exception());
        }
    }
    _draining = false;
}

ChannelMessage SecureChannel::_decrypt(const Frame &frame)
{
    // The smallest frame is one kind byte and the 16-byte tag.
    if (frame.size() < 17) throw FormatError("Short frame");
    const QByteArrayView body = frame.view().first(frame.size() - 16);
    crypto::ChaChaStream open(false, _receiveKey, channelNonce(_receiveCounter++));
    char kind = 0;
    open.update(body.first(1), &kind);
    const QByteArrayView rest = body.sliced(1);
    // Chunk data is decrypted straight into its own buffer, apart from the id.
    const qsizetype head = (quint8(kind) == kindChunk && rest.size() >= 36) ? 36 : rest.size();
    // A chunk with 1000 bytes after the kind byte splits into 36 for the id and 964 of data. For
    // other kinds everything lands in first and data stays empty.
    QByteArray first(head, Qt::Uninitialized), data(rest.size() - head, Qt::Uninitialized);
    open.update(rest.first(head), first.data());
    open.update(rest.sliced(head), data.data());
    // Until the tag checks out, the kind has only chosen buffer sizes; no decrypted content may be
    // acted on before this line.
    if (!open.finishOpen(frame.view().last(16))) throw FormatError("Frame authentication failed");
    ChannelMessage m;
    if (quint8(kind) == kindJson) {
        m.json = std::make_shared<Json>(decodeJson(first));
        return m;
    }
    if (quint8(kind) == kindChunk) {
        if (head < 36) throw FormatError("Short chunk");
        for (char c : first)
            if (uchar(c) > 0x7F) throw FormatError("Transfer id is not ASCII");
        m.transferId = QString::fromLatin1(first);
        m.data = std::move(data);
        return m;
    }
    throw FormatError(QStringLiteral("Unknown frame kind %1").arg(quint8(kind)));
}

QCoro::Task<std::optional<ChannelMessage>> SecureChannel::next()
{
    if (_failure) std::rethrow_exception(_failure);
    try {
        auto nextStep = _reader->next();
        auto frame = co_await nextStep;
        if (!frame) co_return std::nullopt;
        _lastReceived = clock::nowMs();
        co_return _decrypt(*frame);
    } catch (...) {
        _failure = std::current_exception();
    }
    std::rethrow_exception(_failure);
}

void SecureChannel::close()
{
    if (_closed) return;
    // Set before the transport goes, so a drain that wakes up from a failed flush already sees the
    // channel as closed.
    _closed = true;
    _transport->destroy();
}

QCoro::Task<bool> sendQuietly(std::shared_ptr<SecureChannel> channel, Json message)
{
    try {
        QCoro::Task<void> sending = channel->sendJson(message);
        co_await sending;
        co_return true;
    } catch (const SocketError &) {
        co_return false;
    } catch (...) {
        qCWarning(lcChannel).noquote() << QStringLiteral("Không gửi được tin \"%1\": %2")
                         .arg(jsonText(message, "t").value_or(QString()), errorText(std::current_exception()));
    }
    co_return false;
}

} // namespace palvero
