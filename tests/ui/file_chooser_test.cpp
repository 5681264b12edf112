// The file chooser through a stand-in desktop portal on a private session bus.
#include "ui/file_chooser.h"
#include "base/profile.h"
#include "test_util.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

using namespace palvero;

namespace {

class FakeChooser : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
public:
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
    uint response = 0;
    QStringList uris;
    QString method, title;
    QVariantMap options;
    bool start()
    {
        return bus.registerObject("/org/freedesktop/portal/desktop", this, QDBusConnection::ExportAllSlots) &&
               bus.registerService("org.freedesktop.portal.Desktop");
    }
    ~FakeChooser() override
    {
        bus.unregisterService("org.freedesktop.portal.Desktop");
        bus.unregisterObject("/org/freedesktop/portal/desktop");
    }

public Q_SLOTS:
    QDBusObjectPath OpenFile(const QString &, const QString &t, const QVariantMap &o) { return answer("OpenFile", t, o); }
    QDBusObjectPath SaveFile(const QString &, const QString &t, const QVariantMap &o) { return answer("SaveFile", t, o); }

private:
    // As a portal does: the handle first, the user's answer later on that handle.
    QDBusObjectPath answer(const QString &m, const QString &t, const QVariantMap &o)
    {
        method = m;
        title = t;
        options = o;
        const QString sender = message().service().mid(1).replace('.', '_');
        const QString path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + o.value("handle_token").toString();
        QTimer::singleShot(20, this, [this, path] {
            QDBusMessage signal = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
            signal << response << QVariantMap {{"uris", uris}};
            bus.send(signal);
        });
        return QDBusObjectPath(path);
    }
};

TEST(PortalChooser, AsksTheDesktopAndReadsItsAnswer)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    // No portal on the bus: the caller is told to show its own dialog.
    EXPECT_FALSE(ui::choosePortalFiles({"Chọn file để gửi", "/tmp"}).has_value());

    FakeChooser portal;
    ASSERT_TRUE(portal.start());
    portal.uris = QStringList {QUrl::fromLocalFile("/home/lan/Tài liệu/báo cáo.pdf").toString(),
                               QUrl::fromLocalFile("/home/lan/a b.txt").toString(), "https://example.invalid/x"};
    const std::optional<QStringList> many = ui::choosePortalFiles({"Chọn file để gửi", "/home/lan/Tài liệu", {}, false, true});
    ASSERT_TRUE(many.has_value());
    // Local files only, by path; a link the desktop offered is not a file to send.
    EXPECT_EQ(*many, (QStringList {"/home/lan/Tài liệu/báo cáo.pdf", "/home/lan/a b.txt"}));
    EXPECT_EQ(portal.method, "OpenFile");
    EXPECT_EQ(portal.title, "Chọn file để gửi");
    EXPECT_TRUE(portal.options.value("multiple").toBool());
    EXPECT_TRUE(portal.options.value("modal").toBool());
    // The folder goes as bytes ending in a NUL, as the portal reads it.
    EXPECT_EQ(portal.options.value("current_folder").toByteArray(), QByteArray("/home/lan/T\xc3\xa0i li\xe1\xbb\x87u\0", 22));

    portal.uris = QStringList {QUrl::fromLocalFile("/home/lan/Palvero - Lan.txt").toString()};
    const auto saved = ui::choosePortalFiles({"Xuất lịch sử ra file", "/home/lan", "Palvero - Lan.txt", true, false});
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, QStringList {"/home/lan/Palvero - Lan.txt"});
    EXPECT_EQ(portal.method, "SaveFile");
    EXPECT_EQ(portal.options.value("current_name").toString(), "Palvero - Lan.txt");
    EXPECT_FALSE(portal.options.contains("multiple"));

    // Cancelled: nothing chosen, and no second dialog. The portal failing: our own dialog.
    portal.response = 1;
    EXPECT_EQ(ui::choosePortalFiles({"Chọn ảnh đại diện", "/home/lan"}), std::optional<QStringList>(QStringList {}));
    portal.response = 2;
    EXPECT_FALSE(ui::choosePortalFiles({"Chọn ảnh đại diện", "/home/lan"}).has_value());
}

TEST(PortalChooser, TheNextChooserOpensWhereTheLastEnded)
{
    QTemporaryDir data, picked;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QDir().mkpath(ProfilePaths::fromEnvironment().dataDir);
    EXPECT_EQ(ui::lastChooserFolder(), "");
    ui::rememberChooserFolder(picked.filePath("bản vẽ.pdf"));
    EXPECT_EQ(ui::lastChooserFolder(), picked.path());
    // A folder that is gone since reads as none.
    const QString gone = picked.path();
    picked.remove();
    EXPECT_EQ(ui::lastChooserFolder(), "");
    EXPECT_FALSE(QDir(gone).exists());
    qunsetenv("XDG_DATA_HOME");
}

} // namespace

#include "file_chooser_test.moc"
