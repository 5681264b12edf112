/*
 * Holds the two key pairs and the name that make up a node, derives its id from the signing public
 * key, and stores the seeds as JSON. loadOrCreate is the way in: with no file it makes and saves
 * new keys, otherwise it calls load and saves again only if load had to make the mailbox key.
 * Saving goes through writeFileAtomically, which replaces the file by a rename, so a reader finds
 * either the old or the new content.
 */
#include "identity.h"

#include "errors.h"
#include "fileio.h"
#include "protocol.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace palvero {

// The id is computed from the member _signing because s has already been moved from, so _signing
// must be declared before _id in the class.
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

Identity Identity::load(const QString &file, bool *saveNeeded)
{
    *saveNeeded = false;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw FileError(QStringLiteral("Cannot read the identity file %1: %2").arg(file, f.errorString()));
    const QByteArray bytes = f.readAll();
    // readAll returns whatever it got before an error, so only this check tells a partial read
    // from a short file.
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
    // Only an absent "mseed" is filled in; an invalid one has already thrown. The caller must save
    // the new key, or the next load would make a different one.
    if (!mseed) {
        *saveNeeded = true;
        mseed = crypto::X25519Key::generate().privateKey();
    }
    return fromSeeds(*seed, *mseed, *name);
}

QCoro::Task<Identity> Identity::loadOrCreate(QString file, QString defaultName)
{
    // exists() is false for a link whose target is missing. The link check sends that case to
    // load, which throws, instead of putting a new identity in the link's place.
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink()) {
        Identity fresh = generate(defaultName);
        fresh.save(file);
        co_return fresh;
    }
    bool saveNeeded = false;
    Identity id = load(file, &saveNeeded);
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

void writeFileAtomically(const QString &path, QByteArrayView data, const QString &tmpPathIn)
{
    // The temporary sits beside the target because rename works only within one file system; a
    // caller that passes its own path must keep to that.
    const QString tmpPath = tmpPathIn.isEmpty() ? path + QStringLiteral(".tmp") : tmpPathIn;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw FileError(QStringLiteral("Cannot create the folder %1").arg(info.absolutePath()));
    const QByteArray tmp = QFile::encodeName(tmpPath);
    int fd = -1;
    auto failWith = [&](const char *step) { throwFileError(QStringLiteral("write"), path, step, errno); };
    auto failAndRemove = [&](const char *step) {
        // Saved first, because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.constData());
        throwFileError(QStringLiteral("write"), path, step, err);
    };
    // A leftover from an interrupted run would make the O_EXCL open below fail. Finding none is
    // the normal case.
    if (::unlink(tmp.constData()) != 0 && errno != ENOENT) failWith("remove stale temporary");
    fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) failWith("create");
    if (!writeAll(fd, data)) failAndRemove("write");
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd) != 0) failAndRemove("flush");
    // A descriptor must not be closed twice, so this branch does its own cleanup instead of
    // calling failAndRemove.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        throwFileError(QStringLiteral("write"), path, "close", err);
    }
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        throwFileError(QStringLiteral("write"), path, "rename", err);
    }
    // Make the rename itself durable.
    const int dfd = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

QString idFromPublicKey(QByteArrayView publicKey)
{
    // 20 of the 32 hash bytes give an id of 40 hex digits.
    return hexEncode(crypto::sha256(publicKey).left(20));
}

QString fingerprint(const QString &id)
{
    // An id starting a1b2c3d4e5f6 gives A1B2-C3D4-E5F6.
    const QString up = id.left(12).toUpper();
    return up.mid(0, 4) + u'-' + up.mid(4, 4) + u'-' + up.mid(8, 4);
}

QString hexEncode(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

QCoro::Task<void> writeFileAtomicallyOffThread(QString path, QByteArray data)
{
    // The worker has its own copies of path and data. An exception travels back as a value and is
    // rethrown in the awaiting coroutine with its original type.
    QFuture<std::exception_ptr> writing = QtConcurrent::run([path, data]() -> std::exception_ptr {
        try {
            writeFileAtomically(path, data);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    const std::exception_ptr failure = co_await writing;
    if (failure) std::rethrow_exception(failure);
}

} // namespace palvero
