/*
 * Checks the identity file from its creation on first use to reloading, filling in a missing
 * mailbox seed and refusing malformed content. The file is written through a neighbouring .tmp
 * file that must be gone afterwards. The later tests work on keys in memory: signing, the shared
 * mailbox secret, and the id and fingerprint derived from a public key. Tests that touch files use
 * temporary folders of their own, so they do not affect each other.
 */
#include "base/errors.h"
#include "crypto/identity.h"
#include "wire/protocol.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace palvero;
using palvero::test::run;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// ASSERT leaves only this helper, not the calling test. The file is closed on return, so the bytes
// are written out before anything reads them.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

TEST(Identity, CreatesOnceThenReloadsTheSameKeys)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("nested/profile/identity.json");
    const Identity first = run(Identity::loadOrCreate(file, "studio"));
    EXPECT_EQ(first.name(), "studio");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{40}$").match(first.id()).hasMatch());

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_FALSE(QFileInfo::exists(file + ".tmp"));

    const Json j = decodeJson(readAll(file));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // This is the order in the file; sorted keys would put mseed first, so Json has to keep them
    // as inserted.
    EXPECT_EQ(keys, (std::vector<std::string> {"seed", "mseed", "name"}));

    const Identity second = run(Identity::loadOrCreate(file, "other default"));
    EXPECT_EQ(second.id(), first.id());
    // The name passed in is only a default for a new file, and the stored one wins.
    EXPECT_EQ(second.name(), "studio");
    EXPECT_EQ(second.mailboxPublicKey(), first.mailboxPublicKey());
}

TEST(Identity, FileWithoutMailboxSeedGainsOneThatStays)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("identity.json");
    const QByteArray seed(32, 7);
    writeAll(file, "{\"seed\":\"" + seed.toBase64() + "\",\"name\":\"An\"}");
    const Identity a = run(Identity::loadOrCreate(file, "x"));
    EXPECT_TRUE(decodeJson(readAll(file)).contains("mseed"));
    // The second load must read the mseed that the first one wrote. A seed made but not saved
    // would give a different mailbox key here.
    const Identity b = run(Identity::loadOrCreate(file, "x"));
    EXPECT_EQ(a.mailboxPublicKey(), b.mailboxPublicKey());
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.id(), idFromPublicKey(crypto::Ed25519Key::fromSeed(seed).publicKey()));
}

TEST(Identity, MalformedFilesFailAndAreNeverOverwritten)
{
    const QByteArray good = QByteArray(32, 1).toBase64();
    // The rows cover broken JSON, wrong types, missing fields and seeds one byte off the required
    // 32. An absent mseed is filled in, as the test above shows, but one present as null is an
    // error.
    const QByteArray cases[] = {
        "",
        "not json",
        "[1,2]",
        "{\"name\":\"A\"}",
        "{\"seed\":\"" + good + "\"}",
        "{\"seed\":5,\"name\":\"A\"}",
        "{\"seed\":\"" + good + "\",\"name\":7}",
        "{\"seed\":\"!!!notbase64\",\"name\":\"A\"}",
        "{\"seed\":\"" + QByteArray(31, 1).toBase64() + "\",\"name\":\"A\"}",
        "{\"seed\":\"" + good + "\",\"mseed\":\"" + QByteArray(33, 1).toBase64() + "\",\"name\":\"A\"}",
        "{\"seed\":\"" + good + "\",\"mseed\":null,\"name\":\"A\"}",
        "{\"seed\":\"\xff\xfe\",\"name\":\"A\"}",
    };
    for (const QByteArray &content : cases) {
        SCOPED_TRACE(content.toStdString());
        QTemporaryDir dir;
        const QString file = dir.filePath("identity.json");
        writeAll(file, content);
        EXPECT_THROW(run(Identity::loadOrCreate(file, "x")), Error);
        // The comparison is byte for byte, so a failed load may not even reformat the file.
        EXPECT_EQ(readAll(file), content);
    }
}

TEST(Identity, SaveReplacesStaleTemporaryAndNeverFollowsItsLink)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("identity.json");
    const QString victim = dir.filePath("victim.txt");
    writeAll(victim, "keep me");
    // A stale temporary that is a link elsewhere must not redirect the secret keys.
    ASSERT_TRUE(QFile::link(victim, file + ".tmp"));
    const Identity id = Identity::generate("A");
    id.save(file);
    EXPECT_EQ(readAll(victim), "keep me");
    // exists() follows links and says no for a dangling one, so isSymLink() is needed to rule out
    // a link left behind.
    EXPECT_FALSE(QFileInfo(file + ".tmp").exists() || QFileInfo(file + ".tmp").isSymLink());
    const Identity back = run(Identity::loadOrCreate(file, "x"));
    EXPECT_EQ(back.id(), id.id());
}

TEST(Identity, SignVerifyAndMailboxSecretAgree)
{
    const Identity a = Identity::generate("a"), b = Identity::generate("b");
    const QByteArray sig = a.sign("hello");
    EXPECT_EQ(sig.size(), 64);
    EXPECT_TRUE(Identity::verify("hello", sig, a.publicKey()));
    EXPECT_FALSE(Identity::verify("hello", sig, b.publicKey()));
    // Each side uses its own private key and the other's public key, and both must reach the same
    // secret.
    EXPECT_EQ(a.mailboxSecret(b.mailboxPublicKey()), b.mailboxSecret(a.mailboxPublicKey()));
    const Identity again = Identity::fromSeeds(a.seed(), a.mailboxPrivateKey(), "a");
    EXPECT_EQ(again.id(), a.id());
    EXPECT_EQ(again.mailboxPublicKey(), a.mailboxPublicKey());
}

TEST(Identity, IdFingerprintAndHex)
{
    const QRegularExpression fp("^[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}$");
    for (int i = 0; i < 20; ++i) {
        const QString id = idFromPublicKey(crypto::randomBytes(32));
        EXPECT_TRUE(isPeerId(id)) << id.toStdString();
        EXPECT_TRUE(fp.match(fingerprint(id)).hasMatch());
    }
    // The fingerprint is the first 12 hex digits in upper case, in groups of four; the other 28 do
    // not show.
    EXPECT_EQ(fingerprint("3fa2c19b0d7e0000000000000000000000000000"), "3FA2-C19B-0D7E");
    // The explicit length is needed because the bytes begin with zero, where a C string would end.
    // Small values keep their leading zero: 0f, not f.
    EXPECT_EQ(hexEncode(QByteArray("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    // RFC 8032 test 1's public key and its id: the first 20 bytes of its SHA-256.
    const QByteArray pub = test::hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(idFromPublicKey(pub), QString::fromLatin1(crypto::sha256(pub).left(20).toHex()));
}

} // namespace
