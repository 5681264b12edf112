#pragma once
// The optional app password, kept only as a salted PBKDF2 verifier: a privacy screen for a shared
// desk, not an encryption of the data. Derivations run on a worker thread.

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

namespace palvero {

class AppLock {
public:
    static constexpr int kIterations = 120000;
    static constexpr int kSaltBytes = 16;
    static constexpr int kKeyBytes = 32;

    struct Verifier {
        QString hash, salt; // Base64
    };
    static QCoro::Task<Verifier> create(QString password);
    // Never fails: anything malformed is simply not the password.
    static QCoro::Task<bool> verify(QString password, QString hash, QString salt);
    static QCoro::Task<QByteArray> _derive(QString password, QByteArray salt);
    // The derivation itself, on the calling thread; throws CryptoError.
    static QByteArray deriveNow(const QString &password, const QByteArray &salt);
};

} // namespace palvero
