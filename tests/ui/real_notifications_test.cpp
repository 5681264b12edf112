// Notifications on a real notification server: dunst, which with_dunst.sh starts on this test's
// own session bus and display. What it is given to show, and what its click and buttons do.
#include "desktop_platform.h"
#include "node_fixture.h"
#include "ui/desktop_shell.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>

using namespace palvero;
using namespace palvero::test;
using namespace palvero::ui;

namespace {

struct Shown {
    QString id, app, summary, body;
};

struct Dunst {
    QString dir = qEnvironmentVariable("PALVERO_DUNST_DIR");
    std::vector<Shown> shown() const
    {
        std::vector<Shown> out;
        QFile f(dir + "/shown");
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QString &line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const QStringList p = line.split('|');
            out.push_back({p.value(0), p.value(1), p.value(2), p.mid(3).join('|')});
        }
        return out;
    }
    static QString ctl(const QStringList &args)
    {
        QProcess p;
        p.start("dunstctl", args);
        p.waitForFinished(5000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // The newest notification's click.
    void click() const { ctl({"action", "0"}); }
    // The button with this label, from the context menu as a user opens it.
    void press(const QString &label) const
    {
        QFile want(dir + "/want");
        want.open(QIODevice::WriteOnly);
        want.write(label.toUtf8());
        want.close();
        ctl({"context"});
    }
    int displayed() const { return ctl({"count", "displayed"}).toInt(); }
};

TEST(RealNotifications, TextsAndCallsShowOnTheServerAndItsButtonsAct)
{
    const Dunst dunst;
    if (dunst.dir.isEmpty()) GTEST_SKIP() << "run through with_dunst.sh";
    NodeBox n("N", privateDiscoveryPort(), false);
    QQuickWindow window; // not shown: the user is elsewhere
    launcher::DesktopPlatform platform(&window, [] {}, [] {});
    DesktopShell shell(n.node.get(), &platform);
    shell.ringIntervalMs = 300;
    bool locked = false;
    shell.setLockedCheck([&] { return locked; });
    QString opened, answered;
    QObject::connect(&shell, &DesktopShell::openRequested, [&](const QString &id) { opened = id; });
    // As the program wires it, through the call controller to the node.
    QObject::connect(&shell, &DesktopShell::answerRequested, [&](const QString &cid) {
        answered = cid;
        n.node->acceptCall();
    });
    TestPeer lan(*n.node);
    n.node->addContact(lan.id(), "Khách"); // the name it gives itself

    // A text: who and what, and the click opens its conversation. This server does not read
    // markup (no "body-markup"), so the text goes as typed and shows as typed.
    lan.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", "<b>Họp</b> lúc 3 giờ"}});
    ASSERT_TRUE(waitFor([&] { return dunst.shown().size() == 1; }));
    Shown text = dunst.shown()[0];
    EXPECT_EQ(text.app, "Palvero");
    EXPECT_EQ(text.summary, "Khách");
    EXPECT_EQ(text.body, "<b>Họp</b> lúc 3 giờ");
    dunst.click();
    ASSERT_TRUE(waitFor([&] { return opened == lan.id(); }));
    EXPECT_TRUE(window.isVisible());

    // Locked: who wrote, never what.
    window.hide();
    locked = true;
    lan.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", "mật khẩu wifi là 1234"}});
    ASSERT_TRUE(waitFor([&] { return dunst.shown().size() == 2; }));
    EXPECT_EQ(dunst.shown()[1].summary, "Khách");
    EXPECT_EQ(dunst.shown()[1].body, "Tin nhắn mới");
    locked = false;
    Dunst::ctl({"close-all"});

    // A call rings in one notification, renewed in place while it rings, and "Trả lời" answers it.
    window.hide();
    const QString cid = uuid();
    lan.send({{"t", "call-offer"}, {"cid", cid.toStdString()}, {"media", "video"}, {"sdp", "v=0"}});
    ASSERT_TRUE(waitFor([&] { return dunst.shown().size() >= 5; })); // the first and two renewals
    for (size_t i = 2; i < dunst.shown().size(); ++i) {
        EXPECT_EQ(dunst.shown()[i].summary, "Khách");
        EXPECT_EQ(dunst.shown()[i].body, "Cuộc gọi video đến");
    }
    EXPECT_EQ(dunst.displayed(), 1);
    window.hide(); // the ring brought it up; the answer must bring it up again
    dunst.press("Trả lời");
    ASSERT_TRUE(waitFor([&] { return answered == cid; }));
    ASSERT_TRUE(n.node->currentCall());
    EXPECT_NE(n.node->currentCall()->state, CallState::ringing);
    EXPECT_TRUE(window.isVisible());
    n.node->endCall();
    ASSERT_TRUE(waitFor([&] { return !n.node->currentCall(); }));

    // A call the caller gives up on takes its notification away.
    Dunst::ctl({"close-all"});
    const QString missed = uuid();
    const size_t before = dunst.shown().size();
    lan.send({{"t", "call-offer"}, {"cid", missed.toStdString()}, {"media", "audio"}, {"sdp", "v=0"}});
    ASSERT_TRUE(waitFor([&] { return dunst.shown().size() > before && dunst.displayed() == 1; }));
    EXPECT_EQ(dunst.shown().back().body, "Cuộc gọi thoại đến");
    lan.send({{"t", "call-end"}, {"cid", missed.toStdString()}});
    EXPECT_TRUE(waitFor([&] { return dunst.displayed() == 0; }));
    EXPECT_TRUE(answered == cid); // nothing answered the second call
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
