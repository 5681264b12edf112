/*
 * Puts OpenSSL's random, signature, key agreement, hash, key derivation and ChaCha20-Poly1305
 * calls behind Qt byte types. Failing library calls mostly go through fail, which throws
 * CryptoError, while a signature or tag that does not match is an ordinary false. Key objects are
 * built from raw bytes, compute their public half once and share one OpenSSL key among copies. The
 * incremental hash and the cipher stream each carry a running context: feed the data in order,
 * then finish once.
 */
#include "crypto/crypto.h"

#include "base/errors.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace palvero::crypto {

namespace {

[[noreturn]] void fail(const char *what)
{
    throw CryptoError(QStringLiteral("Crypto failure: %1").arg(QLatin1String(what)));
}

const unsigned char *u(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

// Takes ownership of the key. Copies of a key object share it, and the last one to go frees it.
std::shared_ptr<EVP_PKEY> wrap(EVP_PKEY *key)
{
    if (!key) fail("key");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

QByteArray rawPublic(EVP_PKEY *key)
{
    QByteArray out(32, 0);
    // In and out: the buffer's capacity before the call, the bytes written after it.
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(out.data()), &len) != 1
        || len != 32)
        fail("public key");
    return out;
}

// Frees the context on every way out, including the throws from fail. The constructor does not
// check for null, so users test ctx before the first call.
struct CipherCtx {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

QByteArray randomBytes(int n)
{
    QByteArray out(n, 0);
    // A failure throws, so the zero-filled buffer is not handed out as random bytes.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), n) != 1) fail("random");
    return out;
}

Ed25519Key Ed25519Key::fromSeed(QByteArrayView seed)
{
    if (seed.size() != 32) throw ArgumentError("Ed25519 seed must be 32 bytes");
    Ed25519Key k;
    k._key = wrap(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u(seed), 32));
    // toByteArray makes a copy, so the key does not depend on the caller's buffer staying alive.
    k._seed = seed.toByteArray();
    k._public = rawPublic(k._key.get());
    return k;
}

Ed25519Key Ed25519Key::generate() { return fromSeed(randomBytes(32)); }

QByteArray Ed25519Key::sign(QByteArrayView message) const
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) fail("sign");
    QByteArray sig(64, 0);
    size_t len = 64;
    // No digest is named because Ed25519 does its own hashing; it therefore needs the one-shot
    // call with the whole message at hand.
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, _key.get()) == 1
        && EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len, u(message),
                          size_t(message.size()))
            == 1;
    // Freed before the check, since fail throws and would otherwise leak the context.
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) fail("sign");
    return sig;
}

bool ed25519Verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey)
{
    // The calls below assume 32 and 64 bytes, so shorter views must be turned away before their
    // memory is read.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(publicKey), 32);
    if (!key) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // An OpenSSL error counts as not verified, just like a wrong signature; nothing is thrown
    // here.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(ctx, u(signature), 64, u(message), size_t(message.size())) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Needs 32 bytes, which fromPrivate checks before calling. Clamping twice gives the same result as
// clamping once.
QByteArray X25519Key::clamp(QByteArrayView privateKey)
{
    QByteArray k = privateKey.toByteArray();
    // Clears the low three bits: 0xFF becomes 0xF8.
    k[0] = char(uchar(k[0]) & 248);
    // Clears the top bit and sets the one below it: 0xFF becomes 0x7F and 0x00 becomes 0x40.
    k[31] = char((uchar(k[31]) & 127) | 64);
    return k;
}

X25519Key X25519Key::fromPrivate(QByteArrayView privateKey)
{
    if (privateKey.size() != 32) throw ArgumentError("X25519 private key must be 32 bytes");
    X25519Key k;
    // privateKey() therefore returns the clamped bytes, which can differ from those passed in. The
    // public key is unaffected, as X25519 clamps its scalar anyway.
    k._private = clamp(privateKey);
    k._key = wrap(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(k._private), 32));
    k._public = rawPublic(k._key.get());
    return k;
}

X25519Key X25519Key::generate() { return fromPrivate(randomBytes(32)); }

// Returns the raw X25519 output without hashing it. Both sides get the same 32 bytes when each
// combines its own private key with the other's public key.
QByteArray X25519Key::sharedSecret(QByteArrayView peerPublicKey) const
{
    if (peerPublicKey.size() != 32) throw ArgumentError("X25519 public key must be 32 bytes");
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(peerPublicKey), 32);
    if (!peer) fail("x25519 peer key");
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(_key.get(), nullptr);
    QByteArray out(32, 0);
    size_t len = 32;
    // OpenSSL refuses low-order points (an all-zero secret); that fails the caller.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1
        && EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char *>(out.data()), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (!ok) fail("x25519 derive");
    return out;
}

QByteArray sha256(QByteArrayView data)
{
    QByteArray out(32, 0);
    if (EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char *>(out.data()),
                   nullptr, EVP_sha256(), nullptr)
        != 1)
        fail("sha256");
    return out;
}

// Copies of this object share the one context, so data added through a copy also changes the
// original's hash.
Sha256::Sha256() : _ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1) fail("sha256 init");
}

// How the data is split does not matter: adding "ab" and then "c" hashes the same as "abc".
void Sha256::add(QByteArrayView data)
{
    if (EVP_DigestUpdate(_ctx.get(), data.data(), size_t(data.size())) != 1) fail("sha256 update");
}

QByteArray Sha256::finish()
{
    QByteArray out(32, 0);
    // This finalises the context, and only the constructor initialises one, so a new hash needs a
    // new object.
    if (EVP_DigestFinal_ex(_ctx.get(), reinterpret_cast<unsigned char *>(out.data()), nullptr) != 1)
        fail("sha256 final");
    return out;
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data)
{
    QByteArray out(32, 0);
    unsigned int len = 32;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), u(data), size_t(data.size()),
              reinterpret_cast<unsigned char *>(out.data()), &len)
        || len != 32)
        fail("hmac");
    return out;
}

QByteArray hkdfSha256(QByteArrayView salt, QByteArrayView ikm, QByteArrayView info, int length)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once. Freeing
    // null is allowed, which covers a failed fetch.
    EVP_KDF_free(kdf);
    if (!ctx) fail("hkdf");
    char digest[] = "SHA256";
    // OpenSSL wants non-const pointers even for inputs it only reads.
    // Empty salt and info are left out: OpenSSL then uses RFC 5869's defaults.
    OSSL_PARAM params[5];
    int n = 0;
    // A size of 0 lets OpenSSL measure the string itself.
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(ikm.data()),
                                                    size_t(ikm.size()));
    if (!salt.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.data()),
                                                        size_t(salt.size()));
    if (!info.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()),
                                                        size_t(info.size()));
    // The end marker goes right after the last entry used: index 2 when salt and info are both
    // empty, index 4 when both are given.
    params[n] = OSSL_PARAM_construct_end();
    QByteArray out(length, 0);
    // HKDF with SHA-256 yields at most 255 blocks of 32 bytes, so a length above 8160 fails and
    // ends in CryptoError.
    const bool ok =
        EVP_KDF_derive(ctx, reinterpret_cast<unsigned char *>(out.data()), size_t(length), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) fail("hkdf derive");
    return out;
}

// Runs on the calling thread, and its time grows with the iteration count.
QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, int length)
{
    QByteArray out(length, 0);
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), u(salt), int(salt.size()),
                          iterations, EVP_sha256(), length,
                          reinterpret_cast<unsigned char *>(out.data()))
        != 1)
        fail("pbkdf2");
    return out;
}

// A nonce must not be used twice with the same key: that would expose how the two plaintexts
// relate and undermine the tag.
QByteArray chachaSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                      QByteArrayView aad)
{
    // The init call takes bare pointers and reads 32 and 12 bytes, so the sizes must be checked
    // here.
    if (key.size() != 32 || nonce.size() != 12) throw ArgumentError("Bad ChaCha20-Poly1305 key or nonce");
    CipherCtx c;
    // The ciphertext is as long as the plaintext, with the tag behind it: 5 bytes in give 21 out.
    QByteArray out(plaintext.size() + 16, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, u(key), u(nonce)) != 1)
        fail("seal init");
    // A null output marks the input as additional data, which is authenticated but not encrypted.
    // It has to go in before the plaintext.
    if (!aad.isEmpty() && EVP_EncryptUpdate(c.ctx, nullptr, &len, u(aad), int(aad.size())) != 1)
        fail("seal aad");
    if (EVP_EncryptUpdate(c.ctx, o, &len, u(plaintext), int(plaintext.size())) != 1) fail("seal");
    int fin = 0;
    if (EVP_EncryptFinal_ex(c.ctx, o + len, &fin) != 1) fail("seal final");
    // The tag exists only once the final call has completed.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + plaintext.size()) != 1) fail("seal tag");
    return out;
}

bool chachaOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArray &out,
                QByteArrayView aad)
{
    if (key.size() != 32 || nonce.size() != 12) throw ArgumentError("Bad ChaCha20-Poly1305 key or nonce");
    // Anything shorter than a tag cannot be genuine, and the check keeps n from going negative.
    if (sealed.size() < 16) return false;
    const qsizetype n = sealed.size() - 16;
    CipherCtx c;
    // sealed must not view out's own buffer, because the resize may change or move it.
    out.resize(n);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, u(key), u(nonce)) != 1)
        fail("open init");
    if (!aad.isEmpty() && EVP_DecryptUpdate(c.ctx, nullptr, &len, u(aad), int(aad.size())) != 1)
        fail("open aad");
    if (EVP_DecryptUpdate(c.ctx, o, &len, u(sealed), int(n)) != 1) fail("open");
    // The expected tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                            const_cast<unsigned char *>(u(sealed) + n))
        != 1)
        fail("open tag");
    int fin = 0;
    if (EVP_DecryptFinal_ex(c.ctx, o + len, &fin) != 1) {
        // Decrypted bytes were written before the tag was checked, so they are dropped here.
        out.clear();
        return false;
    }
    return true;
}

ChaChaStream::ChaChaStream(bool encrypt, QByteArrayView key, QByteArrayView nonce)
    : _ctx(EVP_CIPHER_CTX_new())
{
    // The destructor does not run when a constructor throws, so both failure paths free the
    // context themselves.
    if (key.size() != 32 || nonce.size() != 12) {
        EVP_CIPHER_CTX_free(_ctx);
        throw ArgumentError("Bad ChaCha20-Poly1305 key or nonce");
    }
    // The last argument fixes the direction, which lets update serve both sealing and opening.
    if (!_ctx || EVP_CipherInit_ex(_ctx, EVP_chacha20_poly1305(), nullptr, u(key), u(nonce), encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(_ctx);
        fail("cipher init");
    }
}

ChaChaStream::~ChaChaStream() { EVP_CIPHER_CTX_free(_ctx); }

void ChaChaStream::update(QByteArrayView in, char *out)
{
    if (in.isEmpty()) return;
    int len = 0;
    if (EVP_CipherUpdate(_ctx, reinterpret_cast<unsigned char *>(out), &len, u(in), int(in.size())) != 1
        || len != int(in.size()))
        fail("cipher update");
}

// tag16 needs room for 16 bytes. The stream takes no additional data, so its ciphertext and tag
// equal what chachaSeal gives with an empty aad.
void ChaChaStream::finishSeal(char *tag16)
{
    // The final call wants an output buffer, though this cipher has no leftover block to write.
    unsigned char scratch[16];
    int len = 0;
    if (EVP_CipherFinal_ex(_ctx, scratch, &len) != 1) fail("seal final");
    if (EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag16) != 1) fail("seal tag");
}

// By now update has already handed out the decrypted bytes. Callers must hold them back until this
// returns true and discard them when it returns false.
bool ChaChaStream::finishOpen(QByteArrayView tag16)
{
    if (tag16.size() != 16) return false;
    if (EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char *>(tag16.data())) != 1)
        fail("open tag");
    unsigned char scratch[16];
    int len = 0;
    return EVP_CipherFinal_ex(_ctx, scratch, &len) == 1;
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::parse(QByteArrayView publicKey)
{
    if (publicKey.size() != 32) return std::nullopt;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(publicKey), 32);
    if (!key) return std::nullopt;
    Ed25519PublicKey k;
    // Copies share the parsed key, which is freed with the last of them.
    k._key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    return k;
}

bool Ed25519PublicKey::verify(QByteArrayView message, QByteArrayView signature) const
{
    if (signature.size() != 64) return false;
    // Each call gets its own context, so one check leaves no state behind for the next.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, _key.get()) == 1
        && EVP_DigestVerify(ctx, u(signature), 64, u(message), size_t(message.size())) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool equalConstantTime(QByteArrayView a, QByteArrayView b)
{
    // Different lengths answer false at once, which also keeps the comparison within both buffers.
    // For equal lengths the time does not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

} // namespace palvero::crypto
