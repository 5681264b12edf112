// The app password's verifier: a known answer from an independent PBKDF2, and what verifies.
#include "crypto/app_lock.h"
#include "test_util.h"

using namespace palvero;
using palvero::test::run;

namespace {

// Python's hashlib.pbkdf2_hmac("sha256", "mật khẩu ".encode(), bytes(range(16)), 120000, 32).
const QString kHash = "6MNqS75g61Jm2kAtwge6BeRm28xKwDTOQezHyOUNcfw=";
const QString kSalt = "AAECAwQFBgcICQoLDA0ODw==";

TEST(AppLock, KnownAnswerAndWhatVerifies)
{
    struct Case {
        QString password, hash, salt;
        bool ok;
    };
    // Every row but the first must be refused. kHash.left(40) is still valid base64 but decodes to
    // 30 bytes instead of 32, so only its length is wrong.
    const std::vector<Case> cases {
        {"mật khẩu ", kHash, kSalt, true},
        {"mật khẩu", kHash, kSalt, false},  // the trailing blank counts
        {"mật khau ", kHash, kSalt, false}, // one character changed
        {"mật khẩu ", "", kSalt, false},
        {"mật khẩu ", "không phải base64!", kSalt, false},
        {"mật khẩu ", kHash.left(40), kSalt, false},
        {"mật khẩu ", kHash, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password.toStdString() + " / " + c.hash.toStdString());
        // Bad base64 and empty fields have to come back as false; an exception from verify would
        // fail the test.
        EXPECT_EQ(run(AppLock::verify(c.password, c.hash, c.salt)), c.ok);
    }
}

TEST(AppLock, EachPasswordGetsItsOwnSalt)
{
    // Both calls use the same password, so only the salt can make the results differ.
    const AppLock::Verifier a = run(AppLock::create("1234"));
    const AppLock::Verifier b = run(AppLock::create("1234"));
    // Base64 turns 16 salt bytes into 24 characters and 32 hash bytes into 44.
    EXPECT_EQ(a.salt.size(), 24);
    EXPECT_EQ(a.hash.size(), 44);
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.hash, b.hash);
    EXPECT_TRUE(run(AppLock::verify("1234", a.hash, a.salt)));
    EXPECT_FALSE(run(AppLock::verify("1234", a.hash, b.salt)));
}

} // namespace
