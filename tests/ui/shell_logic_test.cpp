#include "ui/desktop_services.h"
#include "ui/shell_logic.h"
#include "test_util.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

using namespace palvero;
using namespace palvero::ui;

namespace {

TEST(ShellLogic, WindowSizes)
{
    // Each pair is a screen and the window expected on it. The window leaves 40 px of width and 80
    // px of height free, within 420x520 and 1100x720: 1024x600 gives 984x520, and 300x300 would
    // give 260x220, so the minimum applies. A screen with a zero side counts as unknown and gets
    // the full size.
    const std::pair<QSize, QSize> cases[] = {
        {{1280, 800}, {1100, 720}}, {{1024, 600}, {984, 520}}, {{0, 800}, {1100, 720}},
        {{300, 300}, {420, 520}},   {{1140, 800}, {1100, 720}}, {{1139, 799}, {1099, 719}},
    };
    for (const auto &[screen, window] : cases) EXPECT_EQ(clampWindowSize(screen), window) << screen.width() << "x" << screen.height();
    EXPECT_EQ(startupWindowSize(std::nullopt, 1), QSize(1100, 720));
    // The size arrives in physical pixels and is divided by the ratio first: 2048x1200 at 2 is
    // 1024x600, which then gives 984x520.
    EXPECT_EQ(startupWindowSize(QSize(2048, 1200), 2), QSize(984, 520));
    EXPECT_EQ(startupWindowSize(QSize(1280, 800), 0), QSize(1100, 720)); // a ratio that is no positive number counts as 1
}

TEST(ShellLogic, BadgeTexts)
{
    EXPECT_EQ(badgeTitle(0), "Palvero");
    EXPECT_EQ(badgeTitle(3), "(3) Palvero");
    EXPECT_EQ(trayTooltip(0), "Palvero");
    EXPECT_EQ(trayTooltip(12), "Palvero · 12 tin chưa đọc");
}

TEST(ShellLogic, NotificationTexts)
{
    ChatItem direct;
    direct.peer = QString(40, 'a');
    direct.text = "Họp lúc 9h";
    // The variants are copies, so the order matters: file has to be copied before its text is
    // cleared, and groupFile takes its peer from group once that has been set.
    ChatItem file = direct;
    file.text.reset();
    file.file = FileInfo {"bao-cao.pdf", 10, {}, {}, FileState::offered, 0};
    ChatItem group = direct;
    // The "g_" prefix is what marks a group. With no names passed at all, this item is still
    // titled "Nhóm" and not "Tin nhắn mới".
    group.peer = "g_123e4567-e89b-42d3-a456-426614174000";
    ChatItem groupFile = file;
    groupFile.peer = group.peer;
    ChatItem longText = direct;
    longText.text = QString(250, 'x');
    struct Case {
        ChatItem item;
        std::optional<QString> contact, group, author;
        QString title, body;
    };
    // A missing name falls back to a general title, and a missing author drops the "name: "
    // prefix. A direct file reads as an offer, a group file only as its name. The 250-character
    // text is cut to 200 plus an ellipsis.
    const Case cases[] = {
        {direct, QString("An"), {}, {}, "An", "Họp lúc 9h"},
        {direct, {}, {}, {}, "Tin nhắn mới", "Họp lúc 9h"},
        {file, QString("An"), {}, {}, "An", "📎 Muốn gửi file bao-cao.pdf"},
        {group, {}, QString("Phòng KT"), QString("Bình"), "Phòng KT", "Bình: Họp lúc 9h"},
        {group, {}, {}, {}, "Nhóm", "Họp lúc 9h"},
        {groupFile, {}, QString("Phòng KT"), QString("Bình"), "Phòng KT", "Bình: 📎 bao-cao.pdf"},
        {longText, QString("An"), {}, {}, "An", QString(200, 'x') + "…"},
    };
    for (const Case &c : cases) {
        const NotificationText n = messageNotification(c.item, c.contact, c.group, c.author);
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.body, c.body);
    }
}

TEST(ShellLogic, StartupAdvice)
{
    // The first row spells "ERRNO" in capitals and the second in small letters, so matching has to
    // ignore case. Text that fits neither group, the empty one included, gets the general advice.
    const std::pair<QString, StartupAdvice> cases[] = {
        {"SocketException: Failed to create server socket (OS Error: Address already in use, ERRNO = 48)", StartupAdvice::portTaken},
        {"errno = 48 and also no space left on device", StartupAdvice::portTaken}, // port taken wins
        {"Cannot write x (write): No space left on device (errno = 28)", StartupAdvice::diskFull},
        {"FileSystemException: disk is full", StartupAdvice::diskFull},
        {"FormatException: Missing \"seed\"", StartupAdvice::general},
        {"", StartupAdvice::general},
    };
    for (const auto &[text, advice] : cases) EXPECT_EQ(adviceFor(text), advice) << text.toStdString();
    EXPECT_TRUE(adviceText(StartupAdvice::portTaken).startsWith("Palvero đang chạy sẵn"));
    EXPECT_TRUE(adviceText(StartupAdvice::general).contains("\"Chi tiết kỹ thuật\""));
}

TEST(ShellLogic, FormatTime)
{
    // The current time is passed in, so the results do not depend on the day the test runs. A time
    // from the same day shows alone, and an older one gets day and month in front.
    const QDateTime now(QDate(2026, 12, 14), QTime(15, 0));
    EXPECT_EQ(formatTime(QDateTime(QDate(2026, 12, 14), QTime(9, 5)), now), "09:05");
    EXPECT_EQ(formatTime(QDateTime(QDate(2026, 3, 3), QTime(9, 5)), now), "03/03 09:05");
    EXPECT_EQ(formatTime(QDateTime(QDate(2019, 3, 3), QTime(23, 59)), now), "03/03 23:59"); // never the year
    EXPECT_EQ(formatTime(QDateTime(QDate(2026, 12, 13), QTime(0, 0)), now), "13/12 00:00");
}

TEST(ShellLogic, AvatarPictureIsTheCentredSquare)
{
    // 400 x 300: red side bands of 50 px, a green centre.
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::red);
    // The centred square of a 400x300 picture is 300 wide and starts at (400 - 300) / 2 = 50, so
    // green fills x from 50 to 349.
    for (int x = 50; x < 350; ++x)
        for (int y = 0; y < 300; ++y) picture.setPixel(x, y, qRgb(0, 255, 0));
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    const auto png = makeAvatarPng(encoded);
    ASSERT_TRUE(png);
    QImage out;
    ASSERT_TRUE(out.loadFromData(*png, "PNG"));
    EXPECT_EQ(out.size(), QSize(256, 256));
    // These points lie on the edges of the result, where red would show if the crop were off
    // centre or the whole width were squeezed in.
    for (const QPoint p : {QPoint(0, 0), QPoint(255, 128), QPoint(128, 255)}) EXPECT_EQ(out.pixelColor(p), QColor(0, 255, 0)) << p.x();
    EXPECT_FALSE(makeAvatarPng("not a picture"));
}

} // namespace

#include "ui/profile_state.h"
#include "node_fixture.h"

#include <QDir>
#include <atomic>
#include <thread>

namespace {

// Qt Quick loads pictures on its own threads while the loop keeps changing the peer table.
TEST(AvatarImages, LoadOnOtherThreadsWhileTheNodeChanges)
{
    using namespace palvero::test;
    NodeBox n("N", privateDiscoveryPort(), false);
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    run(n.node->setAvatar(png));
    AvatarState avatars(n.node.get());
    AvatarImages images(avatars.files());
    ASSERT_FALSE(avatars.url(n.id()).isEmpty());

    std::atomic<bool> done {false};
    std::atomic<int> drawn {0}, empty {0};
    std::thread loader([&] {
        while (!done) {
            QSize size;
            const QImage own = images.requestImage(n.id() + "/v", &size, QSize(24, 24));
            drawn += own.size() == QSize(24, 24);
            empty += images.requestImage(QString(40, 'e') + "/v", &size, QSize(24, 24)).isNull();
        }
    });
    for (int i = 0; i < 3000; ++i) {
        const QString id = QString("%1").arg(i, 40, 16, QChar('0'));
        NodeTestAccess::inside(*n.node).admitPeer(id, QString("Người %1").arg(i));
        avatars.url(id);
        avatars.url(n.id());
        if (i % 100 == 0) QCoreApplication::processEvents();
    }
    done = true;
    loader.join();
    EXPECT_GT(drawn.load(), 0);
    EXPECT_GT(empty.load(), 0);
    // A picture removed on the loop is gone for the loader too.
    run(n.node->setAvatar(std::nullopt));
    EXPECT_TRUE(avatars.url(n.id()).isEmpty());
    QSize size;
    EXPECT_TRUE(images.requestImage(n.id() + "/v", &size, QSize(24, 24)).isNull());
}

// A rename that cannot be saved comes back as a problem to show, with the old name kept.
TEST(ProfileActions, AFailedRenameIsAProblemToShow)
{
    using namespace palvero::test;
    NodeBox n("An", privateDiscoveryPort(), false);
    AvatarState avatars(n.node.get());
    ProfileState model(n.node.get(), &avatars);
    EXPECT_EQ(model.rename("An"), "");
    ASSERT_TRUE(QDir().mkpath(n.dir.filePath("identity.json.tmp"))); // the save fails, even for root
    const QString problem = model.rename("Bình");
    EXPECT_TRUE(problem.contains("identity.json")) << problem.toStdString();
    EXPECT_EQ(model.ownName(), "An");
}

} // namespace

#include "ui/theme.h"
#include "node_test_access.h"

namespace {

TEST(Theme, ChatColorsAndTheirBlend)
{
    const ChatColors l = ChatColors::light(), d = ChatColors::dark();
    EXPECT_EQ(l.background.rgba(), 0xFFF1F4F3u);
    EXPECT_EQ(d.accent.rgba(), 0xFF5CC3BFu);
    // The ends are compared for equality, so blending must not leave a rounding error at 0 or 1.
    EXPECT_EQ(l.lerp(d, 0), l);
    EXPECT_EQ(l.lerp(d, 1), d);
    const ChatColors half = l.lerp(d, 0.5);
    // Each slot on its own: surface goes from white to 0x1B2321.
    EXPECT_EQ(half.surface, QColor((255 + 0x1B + 1) / 2, (255 + 0x23 + 1) / 2, (255 + 0x21) / 2));
    // Halves round up, which the + 1 imitates in integer division: red is (213 + 42) / 2 = 127.5
    // and becomes 128, while green is exactly 136.
    EXPECT_EQ(half.rule, QColor((0xD5 + 0x2A + 1) / 2, (0xDC + 0x34) / 2, (0xDA + 0x31 + 1) / 2));
}

} // namespace

namespace {

TEST(DesktopServices, RevealFallsBackToTheFolderAndLinksNeedAScheme)
{
    struct Case {
        bool fileManagerAnswers;
        QStringList expectShown, expectOpened;
    };
    for (const Case &c : {Case {true, {"/tmp/x/a b.txt"}, {}},
                          Case {false, {"/tmp/x/a b.txt"}, {QUrl::fromLocalFile("/tmp/x").toString()}}}) {
        QStringList shown, opened;
        ui::DesktopOpeners via {[&](const QUrl &u) { opened << u.toString(); return true; },
                                [&](const QString &p) { shown << p; return c.fileManagerAnswers; }};
        EXPECT_TRUE(ui::revealPath("/tmp/x/a b.txt", {}, via));
        EXPECT_EQ(shown, c.expectShown);
        EXPECT_EQ(opened, c.expectOpened);
    }
    QStringList opened;
    ui::DesktopOpeners via {[&](const QUrl &u) { opened << u.toString(); return true; }, [](const QString &) { return false; }};
    EXPECT_TRUE(ui::openLink(" https://example.org/a?b=1 ", via));
    EXPECT_FALSE(ui::openLink("chỉ là chữ", via));
    EXPECT_FALSE(ui::openLink("", via));
    for (const char *unsafe : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "ftp://a.vn/x", "https://"})
        EXPECT_FALSE(ui::openLink(unsafe, via)) << unsafe;
    EXPECT_TRUE(ui::openPath("/tmp/x y", {}, via));
    EXPECT_EQ(opened, (QStringList {"https://example.org/a?b=1", "file:///tmp/x y"}));

    // Files and folders go to the opener that can say afterwards that nothing took them, also a
    // folder shown for its file when no file manager answers.
    QTemporaryDir dir;
    const QString file = dir.filePath("bản vẽ.dwg");
    QFile(file).open(QIODevice::WriteOnly);
    QStringList local;
    int failures = 0;
    via.openLocal = [&](const QString &p, std::function<void()> failed) {
        local << p;
        failed(); // as xdg-open ends when nothing opens it
        return true;
    };
    EXPECT_TRUE(ui::openPath(file, [&] { ++failures; }, via));
    EXPECT_TRUE(ui::openPath(dir.path(), [&] { ++failures; }, via));
    EXPECT_TRUE(ui::revealPath(file, [&] { ++failures; }, via));
    EXPECT_EQ(local, (QStringList {file, dir.path(), dir.path()}));
    EXPECT_EQ(failures, 3);
}

TEST(DesktopServices, PortalColourScheme)
{
    EXPECT_EQ(ui::darkFromColorScheme(1), std::optional<bool>(true));
    EXPECT_EQ(ui::darkFromColorScheme(2), std::optional<bool>(false));
    // Zero and unknown values give no answer instead of light, so the caller can tell "not stated"
    // from a real choice.
    EXPECT_EQ(ui::darkFromColorScheme(0), std::nullopt);
    EXPECT_EQ(ui::darkFromColorScheme(9), std::nullopt);
}

TEST(ShellLogic, PromptErrorNamesTheConfirmButton)
{
    EXPECT_EQ(ui::promptError("  \t ", "Đổi tên"), "Chưa nhập gì. Hãy gõ nội dung rồi bấm \"Đổi tên\".");
    EXPECT_EQ(ui::promptError("", "Lưu"), "Chưa nhập gì. Hãy gõ nội dung rồi bấm \"Lưu\".");
    // An empty result means the input is accepted. Spaces around real text do not make it blank.
    EXPECT_EQ(ui::promptError(" An ", "Lưu"), "");
}

} // namespace
