/*
 * Checks what a sender seals, what a third party can verify while keeping it, and what only the
 * recipient can read. seal encrypts a payload to the recipient's mailbox key and signs the outer
 * fields; isWellFormed judges the object without a private key, and open needs the recipient's
 * identity. The tests change an object with or without signing it again, which separates what the
 * signature catches from what other checks must catch.
 */
#include "base/clock.h"
#include "crypto/crypto.h"
#include "crypto/sealed.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

using namespace palvero;

namespace {

// The member initialisers run for each object, so every test gets three new identities.
struct Parties {
    Identity sender = Identity::generate("An");
    Identity recipient = Identity::generate("Bình");
    Identity holder = Identity::generate("Chi");
    Json seal(const Json &payload = Json {{"id", "x"}, {"text", "chào"}}) const
    {
        return SealedMessage::seal(sender, "0d6f4f36-29c5-4c5e-9d2a-6b1f3b8f2c11", payload, recipient.id(),
                                   recipient.mailboxPublicKey());
    }
    // Signs the object again as its sender would, after a change: only the change itself is wrong.
    void resign(Json &sealed) const
    {
        // A change made before this call must leave epk and ct as valid base64 text and ts as an
        // integer, because the values are read back here.
        const QByteArray epk = *base64DecodeText(*jsonText(sealed, "epk"));
        const QByteArray ct = *base64DecodeText(*jsonText(sealed, "ct"));
        // The arguments must keep the order to, id, ts, epk, ct, or the signature will not verify.
        sealed["sig"] = base64Encode(sender.sign(SealedMessage::_signedBytes(
                                         *jsonText(sealed, "to"), *jsonText(sealed, "id"), *jsonInt(sealed, "ts"), epk, ct)))
                            .toStdString();
    }
};

TEST(Sealed, OnlyTheRecipientOpensAndEverySealingDiffers)
{
    const Parties p;
    const Json payload {{"id", "0d6f4f36-29c5-4c5e-9d2a-6b1f3b8f2c11"}, {"ts", 5}, {"text", "họp lúc ba giờ"}};
    const Json a = p.seal(payload), b = p.seal(payload);
    // The same payload sealed twice shares none of these: a new ephemeral key changes the
    // ciphertext, and both change what is signed.
    for (const char *key : {"epk", "ct", "sig"}) EXPECT_NE(a[key], b[key]) << key;
    EXPECT_EQ(a["from"], p.sender.id().toStdString());
    EXPECT_TRUE(SealedMessage::isWellFormed(a));
    EXPECT_FALSE(SealedMessage::open(p.holder, a)); // a holder keeps it but cannot read it
    const auto opened = SealedMessage::open(p.recipient, a);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id, "0d6f4f36-29c5-4c5e-9d2a-6b1f3b8f2c11");
    EXPECT_EQ(opened->from, p.sender.id());
    EXPECT_EQ(opened->payload, payload);
}

TEST(Sealed, AnyChangeAfterSealingIsRefused)
{
    const Parties p;
    const Json genuine = p.seal();
    const Identity other = Identity::generate("Dũng");
    struct Case {
        const char *name;
        std::function<void(Json &)> change;
    };
    const Case cases[] = {
        {"to", [&](Json &s) { s["to"] = p.holder.id().toStdString(); }},
        {"id", [](Json &s) { s["id"] = "1d6f4f36-29c5-4c5e-9d2a-6b1f3b8f2c11"; }},
        {"ts", [](Json &s) { s["ts"] = s["ts"].get<qint64>() + 1; }},
        {"epk", [](Json &s) { s["epk"] = base64Encode(crypto::X25519Key::generate().publicKey()).toStdString(); }},
        {"ct", [](Json &s) {
             QByteArray ct = *base64DecodeText(*jsonText(s, "ct"));
             ct[0] = char(ct[0] ^ 1);
             s["ct"] = base64Encode(ct).toStdString();
         }},
        {"fpub of another key", [&](Json &s) { s["fpub"] = base64Encode(other.publicKey()).toStdString(); }},
        {"ts not an integer", [](Json &s) { s["ts"] = 1.5; }},
        {"bad base64", [](Json &s) { s["sig"] = "@@@"; }},
        {"missing from", [](Json &s) { s.erase("from"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json s = genuine;
        c.change(s);
        // The signature is not renewed here, so the first six changes no longer match it, while
        // the last three break the form itself. Both calls must answer no without throwing.
        EXPECT_FALSE(SealedMessage::isWellFormed(s));
        EXPECT_FALSE(SealedMessage::open(p.recipient, s));
    }
}

// Signed by the right sender, yet nothing a holder should keep or a recipient can read.
TEST(Sealed, SignedButUnusableObjects)
{
    const Parties p;
    struct Case {
        const char *name;
        std::function<void(Json &)> change;
        // This is the answer expected from isWellFormed. Without the recipient's key a short
        // ciphertext or a wrong tag cannot be noticed, so those two cases stay well formed and
        // fail only in open.
        bool wellFormed;
    };
    const Case cases[] = {
        // A time no date can hold would never be pruned; an ephemeral key of another size never opens.
        {"ts past any date", [](Json &s) { s["ts"] = kMaxDateMs + 1; }, false},
        {"epk of 31 bytes", [](Json &s) { s["epk"] = base64Encode(QByteArray(31, 'k')).toStdString(); }, false},
        {"ct shorter than a tag", [](Json &s) { s["ct"] = base64Encode(QByteArray(10, 'c')).toStdString(); }, true},
        {"tag that does not match", [](Json &s) {
             QByteArray ct = *base64DecodeText(*jsonText(s, "ct"));
             ct[ct.size() - 1] = char(ct[ct.size() - 1] ^ 1);
             s["ct"] = base64Encode(ct).toStdString();
         }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json s = p.seal();
        c.change(s);
        // Signing has to follow the change; otherwise the old signature would be what fails.
        p.resign(s);
        EXPECT_EQ(SealedMessage::isWellFormed(s), c.wellFormed);
        EXPECT_FALSE(SealedMessage::open(p.recipient, s));
    }
    // Valid JSON that is not an object does not open.
    const Json list = p.seal(Json::array({1, 2}));
    // The array is inside the ciphertext, so isWellFormed cannot notice it.
    EXPECT_TRUE(SealedMessage::isWellFormed(list));
    EXPECT_FALSE(SealedMessage::open(p.recipient, list));
}

TEST(Sealed, CiphertextCapIs32768Characters)
{
    const Parties p;
    // {"text":"…"} of 24,549 letters: 24,560 bytes, 24,576 with the tag, 32,768 in base64.
    const Json atCap = p.seal(Json {{"text", std::string(24549, 'x')}});
    ASSERT_EQ(jsonText(atCap, "ct")->size(), 32768);
    // ciphertextChars gets the length from the payload alone and must agree with a real sealing.
    EXPECT_EQ(SealedMessage::ciphertextChars(Json {{"text", std::string(24549, 'x')}}), 32768);
    EXPECT_TRUE(SealedMessage::isWellFormed(atCap));
    EXPECT_TRUE(SealedMessage::open(p.recipient, atCap));
    const Json over = p.seal(Json {{"text", std::string(24550, 'x')}});
    // One letter more makes 24,577 bytes with the tag. Base64 rounds that up to 8,193 groups of
    // three, which gives 32,772 characters.
    EXPECT_GT(jsonText(over, "ct")->size(), 32768);
    EXPECT_EQ(SealedMessage::ciphertextChars(Json {{"text", std::string(24550, 'x')}}), jsonText(over, "ct")->size());
    // seal itself lets the longer payload through; the cap is applied here, in isWellFormed.
    EXPECT_FALSE(SealedMessage::isWellFormed(over));
}

} // namespace
