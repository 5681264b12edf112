/*
 * Holds a signing key pair and a mailbox key pair with the id and name that go with them: sign and
 * verify work with Ed25519, mailboxSecret with X25519. Other code gets instances from the static
 * functions, as the constructor is private. No setter touches the id or the keys, and setName
 * changes only memory until save is called.
 */
#pragma once
// The node's long-term keys, id and display name.

#include "crypto/crypto.h"

#include <QString>
#include <QCoro/QCoroTask>

namespace palvero {

class Identity {
public:
    static QCoro::Task<Identity> loadOrCreate(QString file, QString defaultName);
    static Identity load(const QString &file, bool *saveNeeded); // the synchronous core of loadOrCreate
    static Identity generate(const QString &name);
    static Identity fromSeeds(QByteArrayView seed, QByteArrayView mseed, const QString &name);

    void save(const QString &file) const;

    QByteArray sign(QByteArrayView message) const { return _signing.sign(message); }
    static bool verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey)
    {
        return crypto::ed25519Verify(message, signature, publicKey);
    }
    // Gives the same bytes as the peer computes from its private key and this mailbox's public
    // key.
    QByteArray mailboxSecret(QByteArrayView peerMailboxPublicKey) const
    {
        return _mailbox.sharedSecret(peerMailboxPublicKey);
    }

    const QString &id() const { return _id; }
    const QString &name() const { return _name; }
    void setName(const QString &name) { _name = name; }
    QByteArray publicKey() const { return _signing.publicKey(); }
    QByteArray mailboxPublicKey() const { return _mailbox.publicKey(); }
    QByteArray seed() const { return _signing.seed(); }
    QByteArray mailboxPrivateKey() const { return _mailbox.privateKey(); }

private:
    Identity(crypto::Ed25519Key s, crypto::X25519Key m, QString name);
    // Must stay declared before _id, which the constructor computes from it: members are
    // initialised in declaration order.
    crypto::Ed25519Key _signing;
    crypto::X25519Key _mailbox;
    QString _id;
    QString _name;
};

QString idFromPublicKey(QByteArrayView publicKey);
QString fingerprint(const QString &id);
QString hexEncode(QByteArrayView bytes);

} // namespace palvero
