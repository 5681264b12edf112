// Notifications against a stand-in notification server on a private session bus.
#include "ui/notifications.h"
#include "test_util.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>

using namespace palvero;

namespace {

// Exported by its slots, so their names and argument types are the D-Bus signature that clients
// call; changing one breaks the match.
class FakeServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Answered as it stands when a client asks, so extend it before creating the notifier.
    QStringList capabilities {"body", "actions"};
    struct Shown {
        QString summary, body;
        QStringList actions;
    };
    std::vector<Shown> shown;

public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int)
    {
        shown.push_back({summary, body, actions});
        // The size after the push, so ids start at 1 and notification n is shown[n - 1].
        return uint(shown.size());
    }
};

struct Bus {
    QDBusConnection server = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-server");
    FakeServer fake;
    bool start()
    {
        // Object first, then name: a client may call as soon as the name appears, and the path
        // must answer by then.
        return server.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots) &&
               server.registerService("org.freedesktop.Notifications");
    }
    void stop()
    {
        // Gives the name up so that a later test in this process finds no server.
        server.unregisterService("org.freedesktop.Notifications");
        server.unregisterObject("/org/freedesktop/Notifications");
    }
    void invoke(uint id, const QString &action)
    {
        QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                    "ActionInvoked");
        m << id << action;
        server.send(m);
    }
};

TEST(Notifications, ClickRunsOnceForTheDefaultActionOnly)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    Bus bus;
    bus.fake.capabilities << "body-markup";
    ASSERT_TRUE(bus.start());
    ui::DesktopNotifier notifier;
    int clicks = 0, fallbacks = 0;
    // At once, before the server has said it reads markup: still escaped.
    notifier.notify("An", "<b>x</b> & y", [&] { ++clicks; }, [&] { ++fallbacks; });
    notifier.notify("Bình", "hai", [&] { clicks += 10; }, [&] { ++fallbacks; });
    ASSERT_TRUE(test::waitFor([&] { return bus.fake.shown.size() == 2; }));
    EXPECT_EQ(bus.fake.shown[0].summary, "An");
    EXPECT_EQ(bus.fake.shown[0].body, "&lt;b&gt;x&lt;/b&gt; &amp; y"); // never markup from a peer
    EXPECT_TRUE(bus.fake.shown[0].actions.contains("default"));
    test::waitFor([] { return false; }, 100);

    bus.invoke(1, "other");
    bus.invoke(1, "default");
    bus.invoke(1, "default");
    bus.invoke(7, "default"); // not ours
    EXPECT_TRUE(test::waitFor([&] { return clicks == 1; }));
    test::waitFor([] { return false; }, 100);
    EXPECT_EQ(clicks, 1);
    bus.invoke(2, "default");
    EXPECT_TRUE(test::waitFor([&] { return clicks == 11; }));
    EXPECT_EQ(fallbacks, 0);
    bus.stop();
}

TEST(Notifications, WithoutAServerTheFallbackShows)
{
    // With the bus itself up, the missing server is what brings on the fallback.
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    ui::DesktopNotifier notifier;
    int clicks = 0, fallbacks = 0;
    notifier.notify("An", "x", [&] { ++clicks; }, [&] { ++fallbacks; });
    EXPECT_TRUE(test::waitFor([&] { return fallbacks == 1; }, 5000));
    EXPECT_EQ(clicks, 0);
}

} // namespace

#include "notifications_test.moc"
