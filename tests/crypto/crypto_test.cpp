/*
 * Holds the wrappers for signing, key agreement, hashing, key derivation and authenticated
 * encryption to known answers, then gives some of them damaged input. The vectors are mostly hex
 * text that hex() turns into bytes, and results go back through toHex() for comparison. Failure
 * shows in two ways: ed25519Verify and chachaOpen return false, while a seed of the wrong length
 * or an all-zero shared secret throws. No test leaves state for another, so they can run in any
 * order.
 */
#include "base/errors.h"
#include "crypto/crypto.h"
#include "test_util.h"

using namespace palvero;
using palvero::test::hex;

namespace {

struct Ed25519Case {
    const char *seed, *publicKey, *message, *signature;
};

// RFC 8032, section 7.1, tests 1-3
const Ed25519Case kEd25519[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Crypto, Ed25519KnownAnswers)
{
    for (const auto &c : kEd25519) {
        SCOPED_TRACE(c.seed);
        const auto key = crypto::Ed25519Key::fromSeed(hex(c.seed));
        EXPECT_EQ(key.publicKey().toHex(), QByteArray(c.publicKey));
        // Ed25519 signing uses no randomness, so one seed and message give one exact signature
        // that can be compared byte for byte.
        EXPECT_EQ(key.sign(hex(c.message)).toHex(), QByteArray(c.signature));
        EXPECT_TRUE(crypto::ed25519Verify(hex(c.message), hex(c.signature), hex(c.publicKey)));
        QByteArray tampered = hex(c.signature);
        // Byte 10 lies in the first half of the 64-byte signature, and a single flipped bit is the
        // smallest possible change.
        tampered[10] = char(tampered[10] ^ 1);
        EXPECT_FALSE(crypto::ed25519Verify(hex(c.message), tampered, hex(c.publicKey)));
        EXPECT_FALSE(crypto::ed25519Verify(hex(c.message) + "x", hex(c.signature), hex(c.publicKey)));
    }
    // Wrong sizes are a plain "no", never a crash.
    EXPECT_FALSE(crypto::ed25519Verify("m", QByteArray(63, 0), hex(kEd25519[0].publicKey)));
    EXPECT_FALSE(crypto::ed25519Verify("m", QByteArray(64, 0), QByteArray(31, 0)));
    EXPECT_THROW(crypto::Ed25519Key::fromSeed(QByteArray(31, 0)), ArgumentError);
}

TEST(Crypto, X25519KnownAnswers)
{
    // RFC 7748, section 5.2: scalar multiplication with unclamped input scalars.
    const struct {
        const char *scalar, *u, *out;
    } scalarCases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    };
    // The scalar takes effect after clamping: its first byte a5 becomes a0 and its last byte c4
    // becomes 44. Without that step the result would not match.
    for (const auto &c : scalarCases) {
        const auto key = crypto::X25519Key::fromPrivate(hex(c.scalar));
        EXPECT_EQ(key.sharedSecret(hex(c.u)).toHex(), QByteArray(c.out));
    }
    // RFC 7748, section 6.1: Diffie-Hellman.
    const auto alice = crypto::X25519Key::fromPrivate(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = crypto::X25519Key::fromPrivate(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(alice.publicKey().toHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(bob.publicKey().toHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const QByteArray shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(alice.sharedSecret(bob.publicKey()).toHex(), shared);
    EXPECT_EQ(bob.sharedSecret(alice.publicKey()).toHex(), shared);
}

TEST(Crypto, X25519StoresClampedBytes)
{
    // With all bits set, clamping is easy to see: ff & f8 gives f8 in byte 0, and ff & 7f gives 7f
    // in byte 31.
    const QByteArray raw(32, char(0xff));
    const auto key = crypto::X25519Key::fromPrivate(raw);
    // privateKey() returns the clamped bytes, not the input. Clamping them again changes nothing,
    // which is why the reload below gives the same public key.
    const QByteArray k = key.privateKey();
    EXPECT_EQ(uchar(k[0]), 0xf8);
    EXPECT_EQ(uchar(k[31]), 0x7f);
    // Reloading the stored bytes gives the same key.
    EXPECT_EQ(crypto::X25519Key::fromPrivate(k).publicKey(), key.publicKey());
    // A low-order point yields an all-zero secret, which must fail rather than be used.
    EXPECT_THROW(key.sharedSecret(QByteArray(32, 0)), CryptoError);
}

TEST(Crypto, Sha256KnownAnswersAndIncremental)
{
    // The third input is 56 bytes long: with one padding byte and the 8-byte length it comes to
    // 65, one more than a 64-byte block, so the padding spills into a second block.
    const struct {
        QByteArray input;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crypto::sha256(c.input).toHex(), QByteArray(c.digest));
        crypto::Sha256 h;
        // The digest must not depend on how the input is divided, and single bytes are the finest
        // split. Empty input never enters the loop, so finish() is also tried with nothing added.
        for (char ch : c.input) h.add(QByteArrayView(&ch, 1));
        EXPECT_EQ(h.finish().toHex(), QByteArray(c.digest));
    }
}

TEST(Crypto, HmacSha256KnownAnswers)
{
    // RFC 4231 test cases 1, 2, 6 and 7
    const struct {
        // HMAC-SHA-256 uses a 64-byte key block: the 20-byte and 4-byte keys are padded with
        // zeros, while the 131-byte ones are first hashed to 32 bytes. The last two cases try that
        // path with data shorter and longer than a block.
        QByteArray key, data;
        const char *mac;
    } cases[] = {
        {QByteArray(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {QByteArray(131, char(0xaa)), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {QByteArray(131, char(0xaa)),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto &c : cases) EXPECT_EQ(crypto::hmacSha256(c.key, c.data).toHex(), QByteArray(c.mac));
}

TEST(Crypto, HkdfSha256KnownAnswers)
{
    // RFC 5869 test cases 1-3
    const struct {
        // Expansion yields 32 bytes per round, so 42 bytes take two rounds and 82 take three, with
        // the last one cut short. The third case leaves salt and info empty.
        QByteArray ikm, salt, info;
        int length;
        const char *okm;
    } cases[] = {
        {QByteArray(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"),
         hex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
         hex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
         82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {QByteArray(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    // The function takes the salt before the key material, while the table lists the key material
    // first. Both are byte arrays, so a swap would still compile.
    for (const auto &c : cases)
        EXPECT_EQ(crypto::hkdfSha256(c.salt, c.ikm, c.info, c.length).toHex(), QByteArray(c.okm));
}

TEST(Crypto, ChaCha20Poly1305KnownAnswerAndTampering)
{
    // RFC 8439, section 2.8.2
    QByteArray key;
    for (int i = 0; i < 32; ++i) key.append(char(0x80 + i));
    const QByteArray nonce = hex("070000004041424344454647");
    const QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
    const QByteArray expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    // The result is the ciphertext, as long as the 114-byte text, followed by a 16-byte tag: 130
    // bytes in all. The last row of the expected value is that tag.
    const QByteArray sealed = crypto::chachaSeal(key, nonce, plain, aad);
    EXPECT_EQ(sealed.toHex(), expected);
    QByteArray out;
    ASSERT_TRUE(crypto::chachaOpen(key, nonce, sealed, out, aad));
    EXPECT_EQ(out, plain);

    // Of the 130 bytes these pick 0, 65 and 129: two in the ciphertext and the last one of the
    // tag. The 0 is written as qsizetype because the braced list needs a single type.
    for (qsizetype i : {qsizetype(0), sealed.size() / 2, sealed.size() - 1}) {
        QByteArray bad = sealed;
        bad[i] = char(bad[i] ^ 0x01);
        EXPECT_FALSE(crypto::chachaOpen(key, nonce, bad, out, aad)) << "flipped byte " << i;
    }
    EXPECT_FALSE(crypto::chachaOpen(key, nonce, sealed, out)); // AAD missing
    // Fifteen bytes cannot hold even the tag, so the length has to be refused without reading past
    // the end.
    EXPECT_FALSE(crypto::chachaOpen(key, nonce, sealed.left(15), out));
    // Empty plaintext: the tag alone.
    const QByteArray tagOnly = crypto::chachaSeal(key, nonce, {});
    EXPECT_EQ(tagOnly.size(), 16);
    ASSERT_TRUE(crypto::chachaOpen(key, nonce, tagOnly, out));
    EXPECT_TRUE(out.isEmpty());
}

TEST(Crypto, Pbkdf2Sha256KnownAnswers)
{
    // RFC 7914, section 11
    EXPECT_EQ(crypto::pbkdf2Sha256("passwd", "salt", 1, 64).toHex(),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // Both cases ask for 64 bytes, which is two SHA-256 blocks. The 80000 rounds also cover the
    // chaining from one round to the next, which a single round cannot show.
    EXPECT_EQ(crypto::pbkdf2Sha256("Password", "NaCl", 80000, 64).toHex(),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Crypto, RandomBytesDiffer)
{
    const QByteArray a = crypto::randomBytes(32), b = crypto::randomBytes(32);
    EXPECT_EQ(a.size(), 32);
    // Two random 32-byte draws match with a chance of 1 in 2^256, so equal values mean that the
    // source does not vary.
    EXPECT_NE(a, b);
    EXPECT_TRUE(crypto::randomBytes(0).isEmpty());
}

} // namespace
