// What the settings dialog saves, and the advice for a bridge that would not connect.
#include "ui/settings_logic.h"
#include "test_util.h"

using namespace palvero;
using namespace palvero::ui;

namespace {

TEST(SettingsLogic, BridgeFailureAdvice)
{
    // An absent error and an empty one are separate cases, so the error is optional rather than
    // just an empty string.
    struct Case {
        std::optional<QString> error;
        QString start;
    };
    // Matching ignores case, as "REFUSED" and "Timed Out" show, and "errno = 111" is enough
    // without the word. A text that fits no group still gets the general sentence, followed by a
    // hint to check again.
    const std::vector<Case> cases {
        {"Failed host lookup: 'cau.congty.vn'", "Không tìm thấy máy trung chuyển."},
        {"getaddrinfo: Name or service not known", "Không tìm thấy máy trung chuyển."},
        {"Connection REFUSED", "Máy trung chuyển từ chối kết nối."},
        {"OS Error: errno = 111", "Máy trung chuyển từ chối kết nối."},
        {"Operation Timed Out", "Máy trung chuyển không trả lời."},
        {"socket timeout", "Máy trung chuyển không trả lời."},
        {"certificate verify failed", "Chưa kết nối được máy trung chuyển. Kiểm tra lại"},
        {"", "Chưa kết nối được máy trung chuyển."},
        {std::nullopt, "Chưa kết nối được máy trung chuyển."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.value_or("(none)").toStdString());
        EXPECT_TRUE(bridgeFailureAdvice(c.error).startsWith(c.start)) << bridgeFailureAdvice(c.error).toStdString();
    }
    // The table compares only beginnings. This exact match proves that with no error text the hint
    // after the general sentence is left out.
    EXPECT_EQ(bridgeFailureAdvice(QString()), "Chưa kết nối được máy trung chuyển.");
}

TEST(SettingsLogic, TheWorkingCopyNeverUndoesWhatTookEffectAtOnce)
{
    AppSettings live;
    live.blocked = {"a"};
    live.lockHash = "h";
    live.lockSalt = "s";
    // The draft holds what the fields contain, so the port is text and both port and host carry
    // stray spaces. It has no entry for the block list or the lock, which must therefore come from
    // the live settings.
    const QVariantMap draft {{"bridgePort", " 8443 "}, {"bridgeHost", "  cau.congty.vn "}, {"reachPolicy", "nobody"},
                             {"autoLockMinutes", 5}, {"notifications", false}};
    const auto saved = settingsFromDraft(live, draft);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->bridgePort, 8443);
    EXPECT_EQ(saved->bridgeHost, "cau.congty.vn");
    EXPECT_EQ(saved->reachPolicy, ReachRule::nobody);
    EXPECT_EQ(saved->autoLockMinutes, 5);
    EXPECT_FALSE(saved->notifications);
    EXPECT_EQ(saved->blocked, QStringList {"a"});
    EXPECT_EQ(saved->lockHash, "h");
    struct Port {
        QString text;
        std::optional<qint64> saved;
    };
    // Text that is no number falls back to 45900, while a number outside 1 to 65535 refuses the
    // whole save: 65535 passes and 65536 gives no settings at all.
    for (const Port &p : std::vector<Port> {{"abc", 45900}, {"", 45900}, {"1", 1}, {"65535", 65535}, {"0", std::nullopt},
                                            {"65536", std::nullopt}, {"-5", std::nullopt}, {"70000", std::nullopt}}) {
        SCOPED_TRACE(p.text.toStdString());
        const auto s = settingsFromDraft(live, {{"bridgePort", p.text}});
        // Stops here on a mismatch, so the next line can dereference p.saved whenever s holds a
        // value.
        ASSERT_EQ(s.has_value(), p.saved.has_value());
        if (s) EXPECT_EQ(s->bridgePort, *p.saved);
    }
}

} // namespace
