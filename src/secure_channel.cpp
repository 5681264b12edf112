/*
 * Turns a byte transport into an encrypted channel between two identified peers. The handshake
 * exchanges signed hellos, checks the peer's and derives one key per direction; the channel it
 * returns then carries the frames. Outgoing frames pass through one queue emptied by a single
 * drain, and each end counts frames to form the nonce, so both must handle them in the same order
 * with none skipped. An error while reading is final for the receiving side.
 */
#include "secure_channel.h"

#include "clock.h"

#include <QtEndian>
#include <cstring>
#include <nlohmann/json.hpp>

namespace palvero {

// The leading text differs for each kind of signature, so one made for a mailbox key cannot pass
// as one for an ephemeral key.
QByteArray helloBytes(QByteArrayView eph)
{
    return QByteArray("palvero-hello-v1") + eph.toByteArray();
}

QByteArray mailboxBytes(QByteArrayView mbox)
{
    return QByteArray("palvero-mailbox-v1") + mbox.toByteArray();
}

// Covers the ephemeral key too, so a profile signature copied into a hello with another ephemeral
// key fails. An absent avatar hash counts as an empty string for both signer and checker.
QByteArray profileBytes(const QString &name, const QString &avatarHash, QByteArrayView mbox, QByteArrayView eph)
{
    return QByteArray("palvero-hello-profile-v1\n") + name.toUtf8() + '\n' + avatarHash.toUtf8() + '\n'
        + mbox.toByteArray() + eph.toByteArray();
}

QByteArray channelNonce(quint64 counter)
{
    // Four zero bytes, then the counter in big-endian: 258 gives ten zero bytes followed by 01 02.
    // A nonce must not repeat under the same key.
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
    const QByteArray eph = ephemeral.publicKey();
    const QByteArray mbox = identity.mailboxPublicKey();
    Json hello = Json::object();
    hello["t"] = "hello";
    hello["app"] = "palvero";
    hello["v"] = 1;
    hello["name"] = identity.name().toStdString();
    hello["pub"] = base64Encode(identity.publicKey()).toStdString();
    hello["eph"] = base64Encode(eph).toStdString();
    hello["sig"] = base64Encode(identity.sign(helloBytes(eph))).toStdString();
    if (avatarHash) hello["av"] = avatarHash->toStdString();
    hello["ver"] = kAppVersion;
    hello["mbox"] = base64Encode(mbox).toStdString();
    hello["msig"] = base64Encode(identity.sign(mailboxBytes(mbox))).toStdString();
    hello["psig"] = base64Encode(identity.sign(profileBytes(identity.name(), avatarHash.value_or(QString()), mbox, eph)))
                        .toStdString();
    return hello;
}

namespace {

QByteArray requiredBase64(const Json &hello, const char *key)
{
    const auto text = jsonText(hello, key);
    if (!text) throw FormatError(QStringLiteral("Missing or invalid \"%1\"").arg(QLatin1String(key)));
    auto bytes = base64DecodeText(*text);
    if (!bytes) throw FormatError(QStringLiteral("Invalid Base64 in \"%1\"").arg(QLatin1String(key)));
    return *bytes;
}

// The peer's self-description and keys, checked; everything but the traffic keys.
struct PeerHello {
    QByteArray pub, eph;
    QString peerId, name, version;
    std::optional<QByteArray> mailboxKey;
    std::optional<QString> avatarHash;
    // Stays false, without rejecting the peer, when the profile signature is missing or wrong or
    // there is no verified mailbox key.
    bool profileVerified = false;
};

PeerHello checkHello(const Json &hello, const Identity &identity, const std::optional<QString> &expectedPeerId)
{
    if (jsonText(hello, "t") != QStringLiteral("hello") || jsonText(hello, "app") != QStringLiteral("palvero"))
        throw HandshakeException("Not a Palvero peer");
    const auto v = hello.find("v");
    if (v == hello.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1)
        throw HandshakeException(QStringLiteral("Unsupported protocol version %1")
                                     .arg(v == hello.end() ? QStringLiteral("null") : jsonValueText(*v)));
    PeerHello p;
    p.pub = requiredBase64(hello, "pub");
    p.eph = requiredBase64(hello, "eph");
    const QByteArray sig = requiredBase64(hello, "sig");
    if (p.pub.size() != 32 || p.eph.size() != 32) throw HandshakeException("Malformed keys");
    // The id is computed from the key, not taken from the hello, and the signature check below
    // proves that the peer holds the private half.
    p.peerId = idFromPublicKey(p.pub);
    if (expectedPeerId && *expectedPeerId != p.peerId) throw HandshakeException("Peer identity mismatch");
    if (p.peerId == identity.id()) throw HandshakeException("Connected to self");
    if (!Identity::verify(helloBytes(p.eph), sig, p.pub)) throw HandshakeException("Bad handshake signature");

    const auto mboxText = jsonText(hello, "mbox"), msigText = jsonText(hello, "msig");
    if (mboxText && msigText) {
        const auto mbox = base64DecodeText(*mboxText), msig = base64DecodeText(*msigText);
        if (!mbox) throw FormatError("Invalid Base64 in \"mbox\"");
        if (!msig) throw FormatError("Invalid Base64 in \"msig\"");
        // A decodable mailbox key with a wrong size or signature is dropped and the handshake goes
        // on; bad Base64 above ends it.
        if (mbox->size() == 32 && Identity::verify(mailboxBytes(*mbox), *msig, p.pub)) p.mailboxKey = *mbox;
    }
    const Json nullJson;
    const auto member = [&](const char *key) -> const Json & {
        auto it = hello.find(key);
        return it == hello.end() ? nullJson : *it;
    };
    const auto psigText = jsonText(hello, "psig");
    if (psigText && p.mailboxKey) {
        const auto psig = base64DecodeText(*psigText);
        // The signature covers the name as sent, so it is checked against the raw text; the
        // cleaned name is made afterwards.
        const QString rawName = jsonText(hello, "name").value_or(QString());
        const QString av = jsonText(hello, "av").value_or(QString());
        p.profileVerified = psig && Identity::verify(profileBytes(rawName, av, *p.mailboxKey, p.eph), *psig, p.pub);
    }
    p.name = cleanDisplayName(member("name"));
    if (p.name.isEmpty()) p.name = fingerprint(p.peerId);
    p.avatarHash = jsonText(hello, "av");
    p.version = cleanDisplayName(member("ver"));
    return p;
}

} // namespace

// Both sides run the same steps, whichever opened the connection; `outgoing` is only recorded. On
// failure the transport is destroyed, and standard exceptions reach the caller as
// HandshakeException.
QCoro::Task<std::shared_ptr<SecureChannel>> SecureChannel::handshake(
    std::shared_ptr<Transport> transport, Identity identity, std::optional<QString> avatarHash, bool outgoing,
    std::optional<QString> expectedPeerId)
{
    auto reader = std::make_unique<FrameReader>(transport);
    std::exception_ptr failure;
    try {
        const crypto::X25519Key ephemeral =
            ephemeralKeySource ? ephemeralKeySource() : crypto::X25519Key::generate();
        // Sent before the peer's hello is read: if each side waited for the other to speak first,
        // neither would.
        transport->add(encodeFrame(encodeJson(buildHello(identity, avatarHash, ephemeral))));
        co_await transport->flush();

        const auto frame = co_await reader->next(handshakeTimeoutMs);
        if (!frame) throw HandshakeException("Connection closed during handshake");
        const Json hello = decodeJson(frame->view());
        PeerHello peer = checkHello(hello, identity, expectedPeerId);

        const QByteArray ownEph = ephemeral.publicKey();
        const QByteArray shared = ephemeral.sharedSecret(peer.eph);
        // Byte-wise unsigned comparison; both keys are 32 bytes.
        const bool ownFirst = std::memcmp(ownEph.constData(), peer.eph.constData(), 32) < 0;
        // Both ends must build identical bytes, so the smaller ephemeral key goes first, whoever
        // owns it. If ours starts with 0x10 and the peer's with 0x80, we send with key bytes 0 to
        // 31 and receive with 32 to 63; the peer finds `ownFirst` false and takes the halves the
        // other way round.
        const QByteArray info = ownFirst ? ownEph + peer.eph + identity.publicKey() + peer.pub
                                         : peer.eph + ownEph + peer.pub + identity.publicKey();
        const QByteArray keys = crypto::hkdfSha256("palvero-v1", shared, info, 64);

        // The reader that took the hello moves into the channel, so anything it read beyond that
        // frame is not lost.
        auto channel = std::make_shared<SecureChannel>(transport, std::move(reader));
        channel->_outgoing = outgoing;
        channel->_peerId = peer.peerId;
        channel->_peerPublicKey = peer.pub;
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

// Not a coroutine itself: the message is encoded before this returns, so the reference need not
// stay valid while the send waits.
QCoro::Task<void> SecureChannel::sendJson(const Json &message)
{
    return _send(kindJson, encodeJson(message));
}

// Frames leave in the order of these calls. The task ends once its own frame is flushed, or throws
// the error that frame met.
QCoro::Task<void> SecureChannel::_send(quint8 kind, QByteArray payload)
{
    QByteArray plaintext(1 + payload.size(), Qt::Uninitialized);
    plaintext[0] = char(kind);
    if (!payload.isEmpty()) std::memcpy(plaintext.data() + 1, payload.constData(), size_t(payload.size()));
    Shared<> done;
    _queue.push_back({std::move(plaintext), done});
    if (!_draining) startDetached(_drain(), QStringLiteral("gửi khung mã hóa"));
    co_await done.wait();
}

// Only one drain runs at a time, which keeps the order of nonces equal to the order of frames on
// the transport. After a close it still empties the queue, failing each waiting send so that no
// caller waits for ever.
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
            // The counter advances even when sealing or flushing then fails, so a nonce is not
            // used twice. The error goes to this frame's sender alone and the loop continues.
            const QByteArray sealed = crypto::chachaSeal(_sendKey, channelNonce(_sendCounter++), send.plaintext);
            _transport->add(encodeFrame(sealed));
            co_await _transport->flush();
            send.done.succeed();
        } catch (...) {
            send.done.fail(std::current_exception());
        }
    }
    _draining = false;
}

ChannelMessage SecureChannel::_decrypt(const Frame &frame)
{
    // The shortest valid frame is the kind byte plus the 16-byte authentication tag; this also
    // guarantees that `plain[0]` exists after opening.
    if (frame.size() < 17) throw FormatError("Short frame");
    QByteArray plain;
    const quint64 counter = _receiveCounter++;
    if (!crypto::chachaOpen(_receiveKey, channelNonce(counter), frame.view(), plain))
        throw FormatError("Frame authentication failed");
    const quint8 kind = quint8(plain[0]);
    ChannelMessage m;
    if (kind == kindJson) {
        m.json = std::make_shared<Json>(decodeJson(QByteArrayView(plain).sliced(1)));
        return m;
    }
    if (kind == kindChunk) {
        // One kind byte and a 36-character transfer id make 37; a chunk of exactly that size is
        // valid and carries empty data.
        if (plain.size() < 37) throw FormatError("Short chunk");
        for (int i = 1; i < 37; ++i)
            if (uchar(plain[i]) > 0x7F) throw FormatError("Transfer id is not ASCII");
        m.transferId = QString::fromLatin1(plain.constData() + 1, 36);
        plain.remove(0, 37);
        m.data = std::move(plain);
        return m;
    }
    throw FormatError(QStringLiteral("Unknown frame kind %1").arg(kind));
}

QCoro::Task<std::optional<ChannelMessage>> SecureChannel::next()
{
    // After a failed frame the stream cannot be trusted to be in step, so later calls throw the
    // same error without reading on. A plain end of stream returns nothing and is not recorded as
    // a failure.
    if (_failure) std::rethrow_exception(_failure);
    try {
        auto frame = co_await _reader->next();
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
    // Repeated calls do nothing. Sends still queued are not failed here but by the drain, when it
    // next sees the flag.
    if (_closed) return;
    _closed = true;
    _transport->destroy();
}

} // namespace palvero
