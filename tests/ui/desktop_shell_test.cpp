#include "ui/desktop_shell.h"
#include "node_fixture.h"
#include "node_test_access.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

using namespace palvero;
using namespace palvero::test;
using namespace palvero::ui;

namespace {

struct FakeDesktop : ShellPlatform {
    bool tray = true, visibleAndFocused = false;
    QStringList calls;
    QString title, tooltip;
    struct Shown {
        QString title, body;
        std::function<void()> click;
        QString key; // set when it takes the place of the one shown before under that key
    };
    std::vector<Shown> notifications;
    bool trayAvailable() const override { return tray; }
    void showWindow() override { calls << "show"; }
    void hideWindow() override { calls << "hide"; }
    void minimizeWindow() override { calls << "minimize"; }
    bool windowVisibleAndFocused() const override { return visibleAndFocused; }
    void setWindowTitle(const QString &t) override { title = t; }
    void setTrayTooltip(const QString &t) override { tooltip = t; }
    void removeTray() override { calls << "removeTray"; }
    void notify(const QString &t, const QString &b, std::function<void()> c) override { notifications.push_back({t, b, c}); }
    void replaceNotification(const QString &k, const QString &t, const QString &b, std::function<void()> c) override
    {
        notifications.push_back({t, b, c, k});
    }
};

TEST(DesktopShell, CloseHidesAndNotifiesOnceOrMinimisesWithoutATray)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    FakeDesktop desk;
    DesktopShell shell(n.node.get(), &desk);
    shell.onWindowClose();
    shell.onWindowClose();
    EXPECT_EQ(desk.calls, (QStringList {"hide", "hide"}));
    ASSERT_EQ(desk.notifications.size(), 1u);
    EXPECT_EQ(desk.notifications[0].title, "Palvero vẫn đang chạy");

    FakeDesktop bare;
    bare.tray = false;
    DesktopShell plain(n.node.get(), &bare);
    plain.onWindowClose();
    EXPECT_EQ(bare.calls, QStringList {"minimize"});
    EXPECT_TRUE(bare.notifications.empty());
}

TEST(DesktopShell, HidingLocksWhenAskedAndWakingRefreshesTheNetwork)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    FakeDesktop desk;
    DesktopShell shell(n.node.get(), &desk);
    int locks = 0, foreground = 0;
    shell.onWindowClose(); // no lock gate yet: nothing to lock, nothing breaks
    shell.setLock([&] { ++locks; });
    shell.onWindowClose();
    EXPECT_EQ(locks, 1);
    AppSettings open = n.node->settings();
    open.lockWhenHidden = false;
    run(n.node->applySettings(open));
    shell.onWindowClose();
    EXPECT_EQ(locks, 1);

    // A peer's channel is dropped by the refresh after sleep, and the screens hear of it after.
    TestPeer x(*n.node);
    ASSERT_TRUE(waitFor([&] { return n.node->peer(x.id()) && n.node->peer(x.id())->connected(); }));
    QObject::connect(&shell, &DesktopShell::appForeground, [&] {
        EXPECT_FALSE(n.node->peer(x.id())->connected());
        ++foreground;
    });
    run(shell.onResumed());
    EXPECT_EQ(foreground, 1);
    shell.onWindowActivated();
    EXPECT_EQ(foreground, 2);
}

TEST(DesktopShell, QuitStopsTheNodeFirstAndOnlyOnce)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    FakeDesktop desk;
    DesktopShell shell(n.node.get(), &desk);
    int finished = 0;
    QObject::connect(&shell, &DesktopShell::quitFinished, [&] {
        EXPECT_TRUE(n.node->stopped()); // the node is down before the window goes
        ++finished;
    });
    auto first = shell.quit();
    auto second = shell.quit();
    run(std::move(first));
    run(std::move(second));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(desk.calls, QStringList {"removeTray"});
    shell.onWindowClose(); // ignored while quitting
    EXPECT_EQ(desk.calls, QStringList {"removeTray"});
}

TEST(DesktopShell, StartingMinimisedLeavesTheTrayOrAMinimisedWindow)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    for (bool tray : {true, false}) {
        FakeDesktop desk;
        desk.tray = tray;
        DesktopShell shell(n.node.get(), &desk);
        shell.hideAtStart();
        EXPECT_EQ(desk.calls, QStringList {tray ? "hide" : "minimize"});
        EXPECT_TRUE(desk.notifications.empty()); // the "still running" notice is for closing
    }
}

TEST(DesktopShell, AQuitFromAnywhereRunsTheCleanStopInstead)
{
    // Ending the loop is the clean stop's job; a plain quit must not end it first.
    int stops = 0;
    QuitGuard guard([&] {
        if (++stops == 1) QTimer::singleShot(50, [] { QCoreApplication::exit(7); });
    });
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QTimer::singleShot(10, [] { QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit)); });
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(QCoreApplication::exec(), 7);
    EXPECT_GE(waited.elapsed(), 50);
    EXPECT_EQ(stops, 2); // each request reaches the clean stop, which runs only once by itself
}

TEST(DesktopShell, BadgeAndNotifications)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    FakeDesktop desk;
    DesktopShell shell(n.node.get(), &desk);
    EXPECT_EQ(desk.title, "Palvero");
    QString opened;
    QObject::connect(&shell, &DesktopShell::openRequested, [&](const QString &id) { opened = id; });

    TestPeer x(*n.node);
    n.node->addContact(x.id(), "Khách");
    x.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", "Chào bạn"}});
    ASSERT_TRUE(waitFor([&] { return desk.notifications.size() == 1; }));
    EXPECT_EQ(desk.notifications[0].title, "Khách");
    EXPECT_EQ(desk.notifications[0].body, "Chào bạn");
    EXPECT_EQ(desk.title, "(1) Palvero");
    EXPECT_EQ(desk.tooltip, "Palvero · 1 tin chưa đọc");
    desk.notifications[0].click();
    EXPECT_EQ(opened, x.id());
    EXPECT_EQ(desk.calls.last(), "show");

    // Nothing while the window has the focus, nor with notifications off.
    desk.visibleAndFocused = true;
    x.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", "2"}});
    x.receive();
    desk.visibleAndFocused = false;
    AppSettings quiet = n.node->settings();
    quiet.notifications = false;
    run(n.node->applySettings(quiet));
    x.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", "3"}});
    x.receive();
    waitFor([] { return false; }, 100);
    EXPECT_EQ(desk.notifications.size(), 1u);
    EXPECT_EQ(desk.title, "(3) Palvero");
    n.node->markRead(x.id());
    EXPECT_EQ(desk.title, "Palvero");

    // While locked: who wrote, never what.
    quiet.notifications = true;
    run(n.node->applySettings(quiet));
    shell.setLockedCheck([] { return true; });
    x.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", "mật khẩu wifi"}});
    ASSERT_TRUE(waitFor([&] { return desk.notifications.size() == 2; }));
    EXPECT_EQ(desk.notifications[1].title, "Khách");
    EXPECT_EQ(desk.notifications[1].body, "Tin nhắn mới");
}

TEST(DesktopShell, StrangersAreToldInOneNotificationWithACount)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    FakeDesktop desk;
    DesktopShell shell(n.node.get(), &desk);
    shell.strangerGatherMs = 50;
    shell.strangerRepeatMs = 400;
    QString opened;
    QObject::connect(&shell, &DesktopShell::openRequested, [&](const QString &id) { opened = id; });
    const QString colleague = Identity::generate("x").id();
    n.node->addContact(colleague, "Lan");
    auto fromStranger = [&](const QString &id, int count) {
        for (int i = 0; i < count; ++i) NodeTestAccess::inside(*n.node).receiveText(id, uuid(), palvero::clock::nowMs(), "mua thẻ cào", true);
    };
    auto strangerNotices = [&] {
        return std::count_if(desk.notifications.begin(), desk.notifications.end(), [](const auto &s) { return !s.key.isEmpty(); });
    };

    // A thousand items from a hundred throwaway identities: one notification with their count.
    QStringList strangers;
    for (int i = 0; i < 100; ++i) strangers << Identity::generate("x").id();
    for (const QString &id : strangers) fromStranger(id, 10);
    NodeTestAccess::inside(*n.node).receiveText(colleague, uuid(), palvero::clock::nowMs(), "Họp lúc 3 giờ", true);
    ASSERT_TRUE(waitFor([&] { return strangerNotices() == 1; }));
    ASSERT_EQ(desk.notifications.size(), 2u);
    // The colleague's message is told on its own, at once.
    EXPECT_EQ(desk.notifications[0].title, "Lan");
    EXPECT_EQ(desk.notifications[0].body, "Họp lúc 3 giờ");
    EXPECT_EQ(desk.notifications[1].key, DesktopShell::kStrangerKey);
    EXPECT_EQ(desk.notifications[1].title, "Người lạ");
    EXPECT_EQ(desk.notifications[1].body, "1000 tin nhắn từ người lạ");
    // The badge counts each stranger's conversation once, the colleague's each message.
    EXPECT_EQ(n.node->unread(strangers[0]), 10);
    EXPECT_EQ(n.node->totalUnread(), 101);
    EXPECT_EQ(desk.title, "(101) Palvero");

    // More of them later: the same notification again with the new count, not before the interval.
    fromStranger(strangers[1], 5);
    waitFor([] { return false; }, 150);
    EXPECT_EQ(strangerNotices(), 1);
    ASSERT_TRUE(waitFor([&] { return strangerNotices() == 2; }));
    EXPECT_EQ(desk.notifications.back().key, DesktopShell::kStrangerKey);
    EXPECT_EQ(desk.notifications.back().body, "1005 tin nhắn từ người lạ");
    // Clicking a count from many shows the window and opens nothing in particular.
    desk.notifications.back().click();
    EXPECT_EQ(desk.calls.last(), "show");
    EXPECT_TRUE(opened.isEmpty());

    // Once the user has looked, counting starts again; one stranger's notification opens its conversation.
    shell.onWindowActivated();
    EXPECT_EQ(shell.strangerItems(), 0);
    fromStranger(strangers[2], 2);
    ASSERT_TRUE(waitFor([&] { return strangerNotices() == 3; }));
    EXPECT_EQ(desk.notifications.back().body, "2 tin nhắn từ người lạ");
    desk.notifications.back().click();
    EXPECT_EQ(opened, strangers[2]);

    // Reading a stranger's conversation takes its one off the badge.
    n.node->markRead(strangers[0]);
    EXPECT_EQ(n.node->totalUnread(), 100);
}

} // namespace

namespace {

TEST(DesktopShell, AnIncomingCallRingsUntilAnsweredOrOver)
{
    struct Case {
        const char *name;
        std::function<void(ChatNode &, TestPeer &)> end;
    };
    const std::vector<Case> cases {
        {"accepted", [](ChatNode &n, TestPeer &) { n.acceptCall(); }},
        {"declined", [](ChatNode &n, TestPeer &) { n.endCall(); }},
        {"the caller gives up", [](ChatNode &n, TestPeer &caller) {
             caller.send(Json {{"t", "call-end"}, {"cid", n.currentCall()->cid.toStdString()}});
             waitFor([&] { return !n.currentCall(); });
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NodeBox n("N", privateDiscoveryPort(), false);
        TestPeer caller(*n.node);
        FakeDesktop desk;
        DesktopShell shell(n.node.get(), &desk);
        shell.ringIntervalMs = 100;
        caller.send(Json {{"t", "call-offer"}, {"cid", uuid().toStdString()}, {"media", "video"}, {"sdp", "v=0"}});
        ASSERT_TRUE(waitFor([&] { return !desk.notifications.empty(); }));
        // The window comes up even from the tray, and the notice names the caller.
        EXPECT_EQ(desk.calls.value(0), "show");
        EXPECT_EQ(desk.notifications[0].title, "Khách"); // the name the caller introduced itself with
        EXPECT_EQ(desk.notifications[0].body, "Cuộc gọi video đến");
        ASSERT_TRUE(waitFor([&] { return desk.notifications.size() >= 3; }));
        c.end(*n.node, caller);
        EXPECT_FALSE(shell.ringing());
        const size_t shown = desk.notifications.size();
        waitFor([] { return false; }, 300);
        EXPECT_EQ(desk.notifications.size(), shown);
    }
}

} // namespace
