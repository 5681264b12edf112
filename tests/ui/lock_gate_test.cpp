// The lock: when it closes, when it stays open, and the curtain's back-off.
#include "crypto/app_lock.h"
#include "ui/desktop_shell.h"
#include "ui/lock_gate.h"
#include "node_fixture.h"

using namespace palvero;
using namespace palvero::test;
using palvero::ui::LockGate;

namespace {


void setPassword(ChatNode &node, const QString &password, qint64 autoLockMinutes = 1)
{
    const AppLock::Verifier v = run(AppLock::create(password));
    AppSettings s = node.settings();
    s.lockHash = v.hash;
    s.lockSalt = v.salt;
    s.autoLockMinutes = autoLockMinutes;
    run(node.applySettings(s));
}

TEST(LockGate, WithoutAPasswordNothingLocks)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    LockGate gate(n.node.get());
    EXPECT_FALSE(gate.locked());
    gate.lock();
    gate.lock();
    EXPECT_FALSE(gate.locked());
}

TEST(LockGate, IdleTimeHidingAndCalls)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    setPassword(*n.node, "1234");
    ManualClock clock(1'700'000'000'000);
    LockGate gate(n.node.get());
    EXPECT_TRUE(gate.locked()); // a password set: it starts locked
    bool right = false;
    QCoro::connect(AppLock::verify("1234", n.node->settings().lockHash, n.node->settings().lockSalt), &gate, [&](bool ok) { right = ok; });
    ASSERT_TRUE(waitFor([&] { return right; }));
    gate.unlock("1234");
    ASSERT_TRUE(waitFor([&] { return !gate.locked(); }));

    // One minute without input locks; input before that restarts the count.
    clock.now += 59'999;
    gate.checkIdle();
    EXPECT_FALSE(gate.locked());
    gate.touch();
    clock.now += 40'000;
    gate.checkIdle();
    EXPECT_FALSE(gate.locked());
    clock.now += 20'000;
    gate.checkIdle();
    EXPECT_TRUE(gate.locked());
    gate.unlock("1234");
    ASSERT_TRUE(waitFor([&] { return !gate.locked(); }));

    // During a call neither idle time nor hiding locks, and the call counts as activity.
    bool inCall = true;
    gate.setCallCheck([&] { return inCall; });
    clock.now += 300'000;
    gate.checkIdle();
    gate.lock();
    EXPECT_FALSE(gate.locked());
    inCall = false;
    clock.now += 59'000;
    gate.checkIdle();
    EXPECT_FALSE(gate.locked());

    // With 0 minutes idle time never locks, hiding still does.
    setPassword(*n.node, "1234", 0);
    clock.now += 3'600'000;
    gate.checkIdle();
    EXPECT_FALSE(gate.locked());
    gate.lock();
    EXPECT_TRUE(gate.locked());
}

TEST(LockGate, ThirdWrongPasswordMakesTheCurtainWait)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    setPassword(*n.node, "đúng rồi");
    ManualClock clock(1'700'000'000'000);
    LockGate gate(n.node.get());
    ASSERT_TRUE(gate.locked());
    int rejected = 0;
    QObject::connect(&gate, &LockGate::rejected, [&] { ++rejected; });
    for (int i = 0; i < 3; ++i) {
        gate.unlock("sai");
        EXPECT_TRUE(gate.busy());
        ASSERT_TRUE(waitFor([&] { return !gate.busy(); }));
        EXPECT_EQ(gate.error(), "Mật khẩu chưa đúng");
        EXPECT_EQ(rejected, i + 1); // the curtain empties its field each time
    }
    // The wait is told as it runs down, without anybody pressing anything.
    EXPECT_EQ(gate.waitSeconds(), 5);
    int changed = 0;
    QObject::connect(&gate, &LockGate::changed, [&] { ++changed; });
    clock.now += 1500;
    ASSERT_TRUE(waitFor([&] { return changed > 0; }, 2000));
    EXPECT_EQ(gate.waitSeconds(), 4);
    clock.now -= 1500;
    // For five seconds every attempt only says how long to wait, counting down.
    clock.now += 1;
    for (int second = 0; second < 5; ++second) {
        gate.unlock("đúng rồi");
        EXPECT_FALSE(gate.busy());
        EXPECT_EQ(gate.error(), QString("Thử lại sau %1 giây").arg(5 - second));
        clock.now += 1000;
    }
    gate.unlock("sai");
    ASSERT_TRUE(waitFor([&] { return !gate.busy(); }));
    clock.now += 1;
    gate.unlock("đúng rồi");
    EXPECT_EQ(gate.error(), "Thử lại sau 10 giây"); // the fourth wrong one: 10 s
    clock.now += 10'000;
    gate.unlock("đúng rồi");
    ASSERT_TRUE(waitFor([&] { return !gate.locked(); }));
    // The next curtain starts afresh.
    gate.lock();
    gate.unlock("sai");
    ASSERT_TRUE(waitFor([&] { return !gate.busy(); }));
    EXPECT_EQ(gate.error(), "Mật khẩu chưa đúng");
}

} // namespace
