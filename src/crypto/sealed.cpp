/*
 * Encrypts a JSON payload to a peer's mailbox key and signs the result, and reverses this for the
 * recipient. seal makes a one-time X25519 key, derives a ChaCha key from the shared secret,
 * encrypts, then signs the addressing fields with the ciphertext. isWellFormed checks sizes,
 * fields and signature from public data alone, and open runs it before deriving the same key and
 * decrypting. Both sides go through _derive and _signedBytes, so a change there makes messages
 * sealed earlier unreadable.
 */
#include "crypto/sealed.h"

#include "base/clock.h"
#include "crypto/crypto.h"

#include <nlohmann/json.hpp>

namespace palvero {

namespace {
const QByteArray kLabel = QByteArrayLiteral("palvero-wrap-v1");

// A missing field and bad Base64 both give an empty array, which the size checks in isWellFormed
// refuse.
QByteArray decoded(const Json &sealed, const char *key)
{
    const std::optional<QString> text = jsonText(sealed, key);
    if (!text) return {};
    return base64DecodeText(*text).value_or(QByteArray());
}
} // namespace

QByteArray SealedMessage::_derive(QByteArrayView shared, QByteArrayView epk, QByteArrayView recipientMailbox,
                                  QByteArrayView senderPublicKey)
{
    // The info ties the key to this sender and recipient: if one of the three values differs on
    // opening, another key results and decryption fails.
    const QByteArray info = epk.toByteArray() + recipientMailbox.toByteArray() + senderPublicKey.toByteArray();
    return crypto::hkdfSha256(kLabel, shared, info, 32);
}

QByteArray SealedMessage::_signedBytes(const QString &to, const QString &id, qint64 ts, QByteArrayView epk,
                                       QByteArrayView ct)
{
    // The newlines keep the text fields apart. `epk` and `ct` need no separator because
    // isWellFormed accepts only a 32-byte `epk`.
    return kLabel + '\n' + to.toUtf8() + '\n' + id.toUtf8() + '\n' + QByteArray::number(ts) + '\n'
        + epk.toByteArray() + ct.toByteArray();
}

Json SealedMessage::seal(const Identity &identity, const QString &id, const Json &payload, const QString &to,
                         QByteArrayView toMailbox)
{
    const crypto::X25519Key ephemeral = crypto::X25519Key::generate();
    const QByteArray epk = ephemeral.publicKey();
    const QByteArray key = _derive(ephemeral.sharedSecret(toMailbox), epk, toMailbox, identity.publicKey());
    // The constant nonce relies on the key being used for one message, which the fresh ephemeral
    // key above provides.
    const QByteArray ct = crypto::chachaSeal(key, QByteArray(12, '\0'), encodeJson(payload));
    const qint64 ts = clock::nowMs();
    Json sealed = Json::object();
    sealed["id"] = id.toStdString();
    sealed["to"] = to.toStdString();
    sealed["from"] = identity.id().toStdString();
    sealed["fpub"] = base64Encode(identity.publicKey()).toStdString();
    sealed["epk"] = base64Encode(epk).toStdString();
    sealed["ct"] = base64Encode(ct).toStdString();
    sealed["sig"] = base64Encode(identity.sign(_signedBytes(to, id, ts, epk, ct))).toStdString();
    sealed["ts"] = ts;
    return sealed;
}

qsizetype SealedMessage::ciphertextChars(const Json &payload)
{
    const qsizetype bytes = encodeJson(payload).size() + 16; // the tag follows the ciphertext
    // Base64 turns each started group of 3 bytes into 4 characters: a 100-byte payload gives 116
    // bytes, and 118 / 3 = 39 groups give 156 characters.
    return (bytes + 2) / 3 * 4;
}

bool SealedMessage::isWellFormed(const Json &sealed)
{
    try {
        if (!sealed.is_object()) return false;
        const auto to = jsonText(sealed, "to"), id = jsonText(sealed, "id"), ct = jsonText(sealed, "ct"),
                   from = jsonText(sealed, "from");
        const auto ts = jsonInt(sealed, "ts");
        // The size cap comes before any decoding or signature work.
        if (!to || !isPeerId(*to) || !id || !isUuid(*id) || !ts || !ct || ct->size() > kMaxCiphertextChars || !from
            || !isPeerId(*from))
            return false;
        // A time no date can hold could never be pruned by a holder.
        if (*ts > kMaxDateMs || *ts < -kMaxDateMs) return false;
        const QByteArray fpub = decoded(sealed, "fpub");
        // `from` must be the hash of `fpub`. Together with the signature below, this shows that
        // the sender holds the key behind the id.
        if (fpub.size() != 32 || idFromPublicKey(fpub) != *from) return false;
        // An ephemeral key of another size could never be opened.
        const QByteArray epk = decoded(sealed, "epk");
        if (epk.size() != 32) return false;
        const std::optional<QByteArray> ctBytes = base64DecodeText(*ct);
        const QByteArray sig = decoded(sealed, "sig");
        if (!ctBytes || sig.isEmpty()) return false;
        const auto key = crypto::Ed25519PublicKey::parse(fpub);
        return key && key->verify(_signedBytes(*to, *id, *ts, epk, *ctBytes), sig);
    } catch (...) {
        return false;
    }
}

std::optional<SealedMessage> SealedMessage::open(const Identity &identity, const Json &sealed)
{
    try {
        // The cheap address comparison comes first, so messages for others cost no signature
        // check. After isWellFormed the text fields read below are known to exist.
        if (jsonText(sealed, "to") != identity.id() || !isWellFormed(sealed)) return std::nullopt;
        const QByteArray epk = decoded(sealed, "epk"), fpub = decoded(sealed, "fpub");
        const std::optional<QByteArray> ct = base64DecodeText(*jsonText(sealed, "ct"));
        if (!ct || ct->size() < 16) return std::nullopt;
        // X25519 gives the same secret as in seal, where the ephemeral private key was combined
        // with this mailbox's public key.
        const QByteArray key = _derive(identity.mailboxSecret(epk), epk, identity.mailboxPublicKey(), fpub);
        QByteArray plain;
        if (!crypto::chachaOpen(key, QByteArray(12, '\0'), *ct, plain)) return std::nullopt;
        Json payload = decodeJson(plain); // strict UTF-8; throws unless a JSON object
        return SealedMessage {*jsonText(sealed, "id"), *jsonText(sealed, "from"), std::move(payload)};
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace palvero
