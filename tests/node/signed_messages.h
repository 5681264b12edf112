#pragma once
// Signed group records and sealed texts as peers send them, for tests that play a peer by hand.

#include "crypto/sealed.h"
#include "node_fixture.h"
#include "store/groups.h"

namespace palvero::test {

inline Envelope signBody(const Identity &id, const Json &body, const char *tag)
{
    const QByteArray text = encodeJson(body);
    return Envelope {QString::fromUtf8(text), base64Encode(id.sign(QByteArray(tag) + text)), base64Encode(id.publicKey())};
}

inline Json gmsgBody(const QString &gid, const QString &author, const QString &text)
{
    return Json {{"gid", gid.toStdString()}, {"id", uuid().toStdString()}, {"author", author.toStdString()},
                 {"ts", clock::nowMs()}, {"text", text.toStdString()}};
}

inline Json ginfoOf(const Group &g) { return Json {{"t", "ginfo"}, {"env", g.toJson()}}; }
inline Json gmsgOf(const Envelope &e) { return Json {{"t", "gmsg"}, {"env", e.toJson()}}; }

inline Json sealText(const Identity &from, const Identity &to, const QString &id, const QString &text)
{
    const Json payload {{"id", id.toStdString()}, {"ts", clock::nowMs()}, {"text", text.toStdString()}};
    return SealedMessage::seal(from, id, payload, to.id(), to.mailboxPublicKey());
}

} // namespace palvero::test
