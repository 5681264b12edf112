#pragma once
// Thin wrapper over OpenSSL 3 for the primitives the node needs.
// Every function throws CryptoError when OpenSSL reports a failure.

#include <QByteArray>
#include <QByteArrayView>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace palvero::crypto {

QByteArray randomBytes(int n);

// Ed25519 (RFC 8032). The key object keeps the OpenSSL key so repeated signing is cheap.
class Ed25519Key {
public:
    static Ed25519Key fromSeed(QByteArrayView seed); // seed: 32 bytes
    static Ed25519Key generate();
    QByteArray seed() const { return _seed; }
    QByteArray publicKey() const { return _public; }
    QByteArray sign(QByteArrayView message) const; // 64 bytes
private:
    std::shared_ptr<EVP_PKEY> _key;
    QByteArray _seed, _public;
};
bool ed25519Verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey);

// X25519 (RFC 7748). The private bytes are clamped when the key is made.
class X25519Key {
public:
    static X25519Key fromPrivate(QByteArrayView privateKey); // 32 bytes
    static X25519Key generate();
    static QByteArray clamp(QByteArrayView privateKey);
    QByteArray privateKey() const { return _private; }
    QByteArray publicKey() const { return _public; }
    QByteArray sharedSecret(QByteArrayView peerPublicKey) const; // 32 bytes
private:
    std::shared_ptr<EVP_PKEY> _key;
    QByteArray _private, _public;
};

QByteArray sha256(QByteArrayView data);

class Sha256 {
public:
    Sha256();
    void add(QByteArrayView data);
    QByteArray finish(); // 32 bytes; the object may not be used afterwards
private:
    std::shared_ptr<EVP_MD_CTX> _ctx;
};

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);
QByteArray hkdfSha256(QByteArrayView salt, QByteArrayView ikm, QByteArrayView info, int length);
QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, int length);

// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag appended.
QByteArray chachaSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                      QByteArrayView aad = {});
// Returns false when the tag does not authenticate; `out` then holds nothing useful.
bool chachaOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArray &out,
                QByteArrayView aad = {});

// Streaming ChaCha20-Poly1305 for callers that encrypt from, or decrypt into, several buffers
// without joining them first. Calls must follow the byte order of the message.
class ChaChaStream {
public:
    ChaChaStream(bool encrypt, QByteArrayView key, QByteArrayView nonce);
    ~ChaChaStream();
    ChaChaStream(const ChaChaStream &) = delete;
    ChaChaStream &operator=(const ChaChaStream &) = delete;
    void update(QByteArrayView in, char *out); // out has room for in.size() bytes
    void finishSeal(char *tag16);
    bool finishOpen(QByteArrayView tag16); // false when the tag does not authenticate

private:
    EVP_CIPHER_CTX *_ctx;
};

class Ed25519PublicKey {
public:
    // Parses once, verifies many; nothing when the bytes are not a valid key.
    static std::optional<Ed25519PublicKey> parse(QByteArrayView publicKey);
    bool verify(QByteArrayView message, QByteArrayView signature) const;

private:
    std::shared_ptr<EVP_PKEY> _key;
};

// Constant-time comparison for secrets and tags.
bool equalConstantTime(QByteArrayView a, QByteArrayView b);

} // namespace palvero::crypto
