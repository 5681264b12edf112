#pragma once
// Messages sealed to a peer's mailbox key and left with other nodes ("holders") while the peer is
// away. Holders can tell a sealed message is well formed and signed by its sender, but cannot
// read it; only the recipient opens it.

#include "base/json.h"
#include "crypto/identity.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <nlohmann/json.hpp> // the payload is held by value; few units include this
#include <optional>

namespace palvero {

struct SealedMessage {
    static constexpr qsizetype kMaxCiphertextChars = 32768; // base64 characters of `ct`

    QString id;
    QString from;
    Json payload; // a JSON object

    // The sealed object for `to`, whose mailbox public key is `toMailbox`: {"id","to","from",
    // "fpub","epk","ct","sig","ts"}. A fresh ephemeral key each time.
    static Json seal(const Identity &identity, const QString &id, const Json &payload, const QString &to,
                     QByteArrayView toMailbox);
    // What a holder checks before keeping it; never throws.
    static bool isWellFormed(const Json &sealed);
    // The message when it is for this identity and everything holds; never throws.
    static std::optional<SealedMessage> open(const Identity &identity, const Json &sealed);
    // How many base64 characters `ct` would take for this payload, without sealing it.
    static qsizetype ciphertextChars(const Json &payload);

    static QByteArray _derive(QByteArrayView shared, QByteArrayView epk, QByteArrayView recipientMailbox,
                              QByteArrayView senderPublicKey);
    static QByteArray _signedBytes(const QString &to, const QString &id, qint64 ts, QByteArrayView epk,
                                   QByteArrayView ct);
};

} // namespace palvero
