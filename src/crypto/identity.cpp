/*
 * Builds a node's identity from two 32-byte secrets, one for signing and one for the mailbox, and
 * keeps both with the display name in a JSON file. loadOrCreate either generates and saves a new
 * identity or lets load check the stored one. The id is not stored: the constructor derives it
 * from the public signing key, so the same seed gives the same id. The helpers at the end turn key
 * bytes into ids and short display forms.
 */
#include "crypto/identity.h"

#include "base/errors.h"
#include "base/fileio.h"
#include "base/json.h"

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

namespace palvero {

Identity::Identity(crypto::Ed25519Key s, crypto::X25519Key m, QString name)
    : _signing(std::move(s)), _mailbox(std::move(m)), _id(idFromPublicKey(_signing.publicKey())),
      _name(std::move(name))
{
}

Identity Identity::generate(const QString &name)
{
    return Identity(crypto::Ed25519Key::generate(), crypto::X25519Key::generate(), name);
}

Identity Identity::fromSeeds(QByteArrayView seed, QByteArrayView mseed, const QString &name)
{
    return Identity(crypto::Ed25519Key::fromSeed(seed), crypto::X25519Key::fromPrivate(mseed), name);
}

// Throws FileError when reading fails and FormatError when the content is bad. `saveNeeded` must
// not be null; it becomes true when the mailbox key was generated here and exists only in memory.
Identity Identity::load(const QString &file, bool *saveNeeded)
{
    *saveNeeded = false;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw FileError(QStringLiteral("Cannot read the identity file %1: %2").arg(file, f.errorString()));
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw FileError(QStringLiteral("Cannot read the identity file %1: %2").arg(file, f.errorString()));
    const QString where = QStringLiteral(" in the identity file %1").arg(file);
    Json j;
    try {
        j = decodeJson(bytes);
    } catch (const FormatError &e) {
        throw FormatError(e.message() + where);
    }
    const auto seedText = jsonText(j, "seed");
    if (!seedText) throw FormatError("Missing or invalid \"seed\"" + where);
    const auto seed = base64DecodeText(*seedText);
    if (!seed)
        throw FormatError("Invalid Base64 in \"seed\"" + where);
    if (seed->size() != 32) throw FormatError("\"seed\" is not 32 bytes" + where);
    std::optional<QByteArray> mseed;
    if (j.contains("mseed")) {
        const auto t = jsonText(j, "mseed");
        if (!t) throw FormatError("Invalid \"mseed\"" + where);
        mseed = base64DecodeText(*t);
        if (!mseed)
            throw FormatError("Invalid Base64 in \"mseed\"" + where);
        if (mseed->size() != 32) throw FormatError("\"mseed\" is not 32 bytes" + where);
    }
    const auto name = jsonText(j, "name");
    if (!name) throw FormatError("Missing or invalid \"name\"" + where);
    // Only an absent "mseed" is filled in. A damaged one has thrown above, since a replacement key
    // could not open messages sealed to the old one.
    if (!mseed) {
        *saveNeeded = true;
        mseed = crypto::X25519Key::generate().privateKey();
    }
    return fromSeeds(*seed, *mseed, *name);
}

QCoro::Task<Identity> Identity::loadOrCreate(QString file, QString defaultName)
{
    // exists() follows links, so a dangling symlink looks absent. The second test sends it to
    // load, which throws instead of creating a new identity.
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink()) {
        Identity fresh = generate(defaultName);
        fresh.save(file);
        co_return fresh;
    }
    bool saveNeeded = false;
    Identity id = load(file, &saveNeeded);
    // Without this save the next start would generate yet another mailbox key.
    if (saveNeeded) id.save(file);
    co_return id;
}

void Identity::save(const QString &file) const
{
    Json j = Json::object();
    j["seed"] = base64Encode(_signing.seed()).toStdString();
    j["mseed"] = base64Encode(_mailbox.privateKey()).toStdString();
    j["name"] = _name.toStdString();
    writeFileAtomically(file, encodeJson(j));
}

QString idFromPublicKey(QByteArrayView publicKey)
{
    // 20 of the 32 hash bytes give an id of 40 hex characters.
    return hexEncode(crypto::sha256(publicKey).left(20));
}

QString fingerprint(const QString &id)
{
    // An id starting with 0123456789ab becomes 0123-4567-89AB.
    const QString up = id.left(12).toUpper();
    return up.mid(0, 4) + u'-' + up.mid(4, 4) + u'-' + up.mid(8, 4);
}

QString hexEncode(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

} // namespace palvero
