/*
 * Turns a password into a salted verifier and checks later attempts against it. create draws a
 * fresh salt and returns it with the derived key; verify decodes both, repeats the derivation and
 * compares the keys. Both await _derive, which runs deriveNow on a worker thread.
 */
#include "crypto/app_lock.h"

#include "base/errors.h"
#include "base/json.h"
#include "crypto/crypto.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent>
#include <openssl/evp.h>

namespace palvero {

QByteArray AppLock::deriveNow(const QString &password, const QByteArray &salt)
{
    // Exactly as typed: no trimming, no normalisation.
    const QByteArray utf8 = password.toUtf8();
    QByteArray key(kKeyBytes, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), kIterations, EVP_sha256(), kKeyBytes,
                          reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        throw CryptoError("PBKDF2 failed");
    return key;
}

QCoro::Task<QByteArray> AppLock::_derive(QString password, QByteArray salt)
{
    QFuture<QByteArray> deriving = QtConcurrent::run([password, salt] { return deriveNow(password, salt); });
    co_return co_await deriving;
}

QCoro::Task<AppLock::Verifier> AppLock::create(QString password)
{
    const QByteArray salt = crypto::randomBytes(kSaltBytes);
    QCoro::Task<QByteArray> deriving = _derive(password, salt);
    const QByteArray key = co_await deriving;
    // The iteration count is not stored with the verifier, so changing kIterations or kKeyBytes
    // makes existing verifiers stop matching.
    co_return Verifier {base64Encode(key), base64Encode(salt)};
}

QCoro::Task<bool> AppLock::verify(QString password, QString hash, QString salt)
{
    try {
        const std::optional<QByteArray> saltBytes = base64DecodeText(salt);
        const std::optional<QByteArray> expected = base64DecodeText(hash);
        if (!saltBytes || !expected) co_return false;
        QCoro::Task<QByteArray> deriving = _derive(password, *saltBytes);
        const QByteArray actual = co_await deriving;
        // Equal sizes also keep the loop below inside both arrays.
        if (actual.size() != expected->size()) co_return false;
        // Every byte is looked at: the time taken does not tell how much of it matched.
        unsigned char diff = 0;
        // A differing byte leaves a bit set that later bytes cannot clear: 0x41 ^ 0x43 gives 0x02.
        for (qsizetype i = 0; i < actual.size(); ++i) diff |= static_cast<unsigned char>(actual[i] ^ (*expected)[i]);
        co_return diff == 0;
    } catch (...) {
        // A failed derivation also ends here and counts as a wrong password.
        co_return false;
    }
}

} // namespace palvero
