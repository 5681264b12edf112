// Update checks and downloads against a real HTTPS server on this machine, and the user's flow
// around them.
#include "app/updater.h"
#include "base/version.h"
#include "https_server.h"
#include "node_fixture.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTimer>
#include <sys/stat.h>

using namespace palvero;
using namespace palvero::test;

namespace {

// `notes` goes in as raw JSON, quotes included, so a case can pass "5" to make it a number. One
// arg() call fills in all four values, so a "%2" inside one of them is not taken for another
// placeholder.
QByteArray manifest(const QString &version, const QString &url, const QString &sha, const QByteArray &notes = "\"Sửa lỗi\"")
{
    return QStringLiteral(R"({"version":"%1","notes":%2,"linux":{"url":"%3","sha256":"%4"},"macos":{"url":"x"}})")
        .arg(version, QString::fromUtf8(notes), url, sha)
        .toUtf8();
}

QString sha256Hex(const QByteArray &data) { return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()); }

// 3 MiB plus 17 bytes, 3,145,745 in all: large enough to arrive in several reads, and no multiple
// of a round buffer size.
QByteArray installerBytes() { return QByteArray(3 * 1024 * 1024 + 17, 'p'); }

// A manifest, an installer and a few misbehaving paths.
struct UpdateSite {
    // The server and the installer are ready before the constructor body uses them. The handlers
    // hold `this`, so a site must stay where it was built.
    HttpsServer server;
    QByteArray installer = installerBytes();
    QByteArray manifestBody;

    UpdateSite()
    {
        offer("0.15.0", sha256Hex(installer));
        // Reads manifestBody at request time, so a later offer() or a direct assignment changes
        // the next answer without a new route.
        server.route("/update.json", [this](QSslSocket *s) { HttpsServer::respond(s, 200, manifestBody); });
        server.route("/dl/palvero_0.15.0_amd64.deb", [this](QSslSocket *s) { HttpsServer::respond(s, 200, installer); });
        server.route("/dl/", [this](QSslSocket *s) { HttpsServer::respond(s, 200, installer); });
        // Headers, half the body, then nothing more.
        server.route("/dl/stall.deb", [this](QSslSocket *s) {
            // Content-Length promises 3,145,745 bytes but 1,572,872 come, and the socket stays
            // open, so the client sees neither an end nor an error.
            s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(installer.size()) + "\r\n\r\n"
                     + installer.left(installer.size() / 2));
        });
        server.route("/silent.json", [](QSslSocket *) {});
        // 1100 * 1024 letters and two quotes make 1,126,402 bytes, a little over 1 MiB. The body
        // is a valid JSON string, though not an object.
        server.route("/big.json", [](QSslSocket *s) { HttpsServer::respond(s, 200, "\"" + QByteArray(1100 * 1024, 'x') + "\""); });
        // An allowed address that redirects to a refused one: the target has to pass the same rule
        // as the first address.
        server.route("/to-lan.json", [](QSslSocket *s) {
            HttpsServer::respond(s, 302, "", "Location: http://192.168.1.5/update.json\r\n");
        });
        server.route("/moved.json", [this](QSslSocket *s) {
            HttpsServer::respond(s, 301, "", "Location: " + server.url("/update.json").toUtf8() + "\r\n");
        });
    }
    void offer(const QString &version, const QString &sha, const QString &path = "/dl/palvero_0.15.0_amd64.deb")
    {
        manifestBody = manifest(version, server.url(path), sha);
    }
};

// The limits are cut so that silent and stalled paths end within seconds. Downloads take their
// address from UpdateInfo, so those tests pass an empty one here.
std::unique_ptr<Updater> updaterFor(const QString &address)
{
    auto u = std::make_unique<Updater>(address, QString::fromLatin1(kAppVersion));
    u->headerLimitMs = 1500;
    u->bodyLimitMs = 1500;
    u->idleLimitMs = 800;
    return u;
}

} // namespace

// Parts compare as numbers, so 0.14.10 beats 0.14.2; missing parts count as 0 and a "+7" build
// suffix is ignored. 1.0.0-beta2 ranks above 1.0.1 but not above 1.0.2, as if its last part were
// 2. Text without a number does not beat 0, and a part too large for an integer does not count as
// newer.
TEST(Versions, NewerIsNumeric)
{
    const struct {
        const char *a, *b;
        bool newer;
    } cases[] = {
        {"0.15", "0.14.2", true},         {"0.14.10", "0.14.2", true},   {"0.14.2", "0.14.2", false},
        {"0.14.2+7", "0.14.2", false},    {"0.14.2", "0.14.2+7", false}, {"1.0.0-beta2", "1.0.1", true},
        {"1.0.0-beta2", "1.0.2", false},  {"0.14", "0.14.0.0", false},   {"0.14.0.1", "0.14", true},
        {"abc", "0", false},              {"0.14.3", "0.15", false},     {"99999999999999999999999.0", "1.0", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isNewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// https passes for a remote host, plain http just for this machine, by address or by name and in
// either letter case. Another scheme is refused even for 127.0.0.1.
TEST(Versions, AllowedAddresses)
{
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://phanmem.congty.vn/update.json", true}, {"HTTPS://phanmem.congty.vn/u.json", true},
        {"http://127.0.0.1:8080/u.json", true},          {"http://LOCALHOST/u.json", true},
        {"http://192.168.1.5/update.json", false},       {"http://phanmem.congty.vn/u.json", false},
        {"ftp://127.0.0.1/u.json", false},               {"file:///etc/passwd", false},
        {"not an address", false},                       {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isAllowedUrl(c.url), c.allowed) << c.url;
}

// An unset version means that the whole manifest must be refused. A missing digest still parses
// and stays unset, while missing notes become an empty string; either of them with the wrong type
// spoils the manifest.
TEST(Versions, Manifest)
{
    const struct {
        const char *label, *json;
        std::optional<QString> version, notes, sha;
    } cases[] = {
        {"full", R"({"version":"0.15.0","notes":"n","linux":{"url":"https://a/b","sha256":"AB"}})", "0.15.0", "n", "AB"},
        {"notes and digest absent", R"({"version":"0.15.0","linux":{"url":"https://a/b"}})", "0.15.0", "", std::nullopt},
        {"only the other platform", R"({"version":"0.15.0","macos":{"url":"https://a/b"}})", std::nullopt, {}, {}},
        {"notes a number", R"({"version":"0.15.0","notes":5,"linux":{"url":"https://a/b"}})", std::nullopt, {}, {}},
        {"digest a number", R"({"version":"0.15.0","linux":{"url":"https://a/b","sha256":1}})", std::nullopt, {}, {}},
        {"empty version", R"({"version":"","linux":{"url":"https://a/b"}})", std::nullopt, {}, {}},
        {"empty url", R"({"version":"1","linux":{"url":""}})", std::nullopt, {}, {}},
        {"platform not an object", R"({"version":"1","linux":"https://a/b"})", std::nullopt, {}, {}},
    };
    for (const auto &c : cases) {
        const auto info = UpdateInfo::fromManifest(Json::parse(c.json));
        ASSERT_EQ(info.has_value(), c.version.has_value()) << c.label;
        if (!info) continue;
        EXPECT_EQ(info->version, *c.version) << c.label;
        EXPECT_EQ(info->notes, *c.notes) << c.label;
        // Compares two optionals, so a digest that became an empty string instead of staying unset
        // fails.
        EXPECT_EQ(info->sha256, c.sha) << c.label;
        EXPECT_EQ(info->url, "https://a/b") << c.label;
    }
}

TEST(Updater, CheckOverHttps)
{
    UpdateSite site;
    // Uses a new Updater for each address. The temporary lives until the end of the full
    // expression, so run() finishes before it is destroyed.
    auto check = [&](const QString &address) { return run(updaterFor(address)->check()); };

    const auto offered = check(site.server.url("/update.json"));
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->version, "0.15.0");
    EXPECT_EQ(offered->notes, "Sửa lỗi");
    EXPECT_EQ(offered->url, site.server.url("/dl/palvero_0.15.0_amd64.deb"));
    EXPECT_TRUE(check("  " + site.server.url("/moved.json") + "  ")); // trimmed; a redirect to an allowed address

    // These are judged against the running version, 0.14.2. Compared as text, 0.14.10 would sort
    // below it and no update would be offered.
    const struct {
        const char *label;
        QByteArray body;
        bool offered;
    } bodies[] = {
        {"same version", manifest("0.14.2", "https://a/b", ""), false},
        {"same version with build", manifest("0.14.2+3", "https://a/b", ""), false},
        {"numeric order", manifest("0.14.10", "https://a/b", ""), true},
        {"notes a number", manifest("0.15.0", "https://a/b", "", "5"), false},
        {"not JSON", "<html>", false},
        {"an array", "[1,2]", false},
        {"bad UTF-8", "{\"version\":\"0.15\xff\",\"linux\":{\"url\":\"https://a/b\"}}", false},
    };
    for (const auto &b : bodies) {
        site.manifestBody = b.body;
        EXPECT_EQ(check(site.server.url("/update.json")).has_value(), b.offered) << b.label;
    }

    for (const char *path : {"/missing.json", "/big.json", "/to-lan.json", "/silent.json"})
        EXPECT_FALSE(check(site.server.url(path))) << path;
    EXPECT_EQ(site.server.requests("/silent.json"), 1); // it was asked, and the time limit ended it
    // A LAN address over http is never fetched; nor is anything when no address is set.
    EXPECT_FALSE(check("http://192.168.1.5/update.json"));
    EXPECT_FALSE(check("   "));
}

// Checks the digest from both sides: a path comes back when the bytes match a well-formed digest,
// and nothing comes back when they differ or the digest is malformed or empty.
TEST(Updater, DownloadVerifiesTheDigest)
{
    UpdateSite site;
    QTemporaryDir dir;
    // Two levels that do not exist yet, so the download has to create them.
    const QString folder = dir.filePath("cache/palvero-update");
    const QString sha = sha256Hex(site.installer);
    auto download = [&](const QString &path, const QString &digest, QList<QPair<qint64, qint64>> *seen = nullptr) {
        UpdateInfo info {"0.15.0", "", site.server.url(path), digest};
        return run(updaterFor("")->download(info, folder, [seen](qint64 got, qint64 total) {
            if (seen) seen->append({got, total});
        }));
    };

    QList<QPair<qint64, qint64>> seen;
    const auto file = download("/dl/palvero_0.15.0_amd64.deb", sha.toUpper(), &seen); // either case matches
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, folder + "/palvero_0.15.0_amd64.deb");
    EXPECT_EQ(readFile(*file), site.installer);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    // Access for the owner alone, so other ordinary accounts cannot swap the installer between its
    // check and its opening.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last(), (QPair<qint64, qint64>(site.installer.size(), site.installer.size())));
    // Progress must grow with each report: no repeats and no step back.
    for (qsizetype i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);

    // A second download replaces the first, even when a link was planted in its place.
    QFile::remove(*file);
    const QString victim = dir.filePath("victim");
    writeFile(victim, "keep");
    // Writing through the link would put the installer's bytes into `victim`; the download has to
    // replace the link itself.
    ASSERT_TRUE(QFile::link(victim, *file));
    ASSERT_TRUE(download("/dl/palvero_0.15.0_amd64.deb", sha));
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(QFileInfo(*file).isSymLink());

    // 64 hex digits, so it has the form of a digest and the comparison itself has to refuse it;
    // the 63-digit one further down fails on its form.
    const QString wrong(64, 'a');
    EXPECT_FALSE(download("/dl/palvero_0.15.0_amd64.deb", wrong));
    EXPECT_FALSE(QFile::exists(*file)); // a file that does not match is deleted

    // With nothing after the last slash there is no name to take from the address, so a fixed one
    // is used.
    const auto unnamed = download("/dl/", sha);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(QFileInfo(*unnamed).fileName(), "palvero-update");

    EXPECT_FALSE(download("/dl/palvero_0.15.0_amd64.deb", sha.left(63))); // not a digest
    EXPECT_FALSE(download("/dl/palvero_0.15.0_amd64.deb", ""));
    EXPECT_FALSE(download("/dl/missing.deb", sha));
    EXPECT_FALSE(QFile::exists(folder + "/missing.deb"));
    EXPECT_FALSE(download("/dl/stall.deb", sha)); // the idle limit ends it
}

TEST(Updater, CloseAbortsTheDownload)
{
    UpdateSite site;
    QTemporaryDir dir;
    auto updater = updaterFor("");
    // Far beyond the 10-second bound checked below, so the idle limit cannot be what ends this
    // download.
    updater->idleLimitMs = 60'000;
    UpdateInfo info {"0.15.0", "", site.server.url("/dl/stall.deb"), sha256Hex(site.installer)};
    bool started = false;
    QElapsedTimer t;
    t.start();
    const auto file = run(updater->download(info, dir.path(), [&](qint64, qint64) {
        // exchange() returns the old value, so just the first report starts the timer. The timer
        // runs close() from the event loop and not inside the progress callback.
        if (!std::exchange(started, true)) QTimer::singleShot(50, updater.get(), [&] { updater->close(); });
    }));
    EXPECT_TRUE(started);
    EXPECT_FALSE(file);
    EXPECT_LT(t.elapsed(), 10'000);
    EXPECT_FALSE(run(updater->check())); // closed for good
}

// The flow the screens drive: offers, notices, the download and the hand-over to the installer.
class UpdateFlow : public ::testing::Test {
protected:
    UpdateSite site;
    QTemporaryDir dir;
    NodeBox box {"N", 0, false};
    // Takes the node's raw pointer, so `box` has to be declared before it: built earlier and
    // destroyed later.
    Updates updates {box.node.get()};
    QStringList notices;
    QStringList offers;
    int quits = 0;
    QString opened = dir.filePath("opened");

    void SetUp() override
    {
        // Downloads go below the cache folder, so this keeps them inside the temporary directory;
        // `expected` in the hand-over test relies on it.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.filePath("cache")));
        // A stand-in for the system's opener: it records what it was asked to open.
        const QString opener = dir.filePath("open-installer");
        writeFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.toUtf8() + "'\n");
        QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Captures the path by value, because `opener` is gone once SetUp returns.
        updates.configure = [opener](Updater &u) {
            u.openCommand = opener;
            u.headerLimitMs = 1500;
            u.idleLimitMs = 800;
        };
        updates.quit = [this] { ++quits; };
        QObject::connect(&updates, &Updates::notice, [this](const QString &t) { notices << t; });
        QObject::connect(&updates, &Updates::offered, [this](const QString &v, const QString &) { offers << v; });
    }
    void TearDown() override { qunsetenv("XDG_CACHE_HOME"); }
    void setAddress(const QString &url)
    {
        AppSettings s = box.node->settings();
        s.updateUrl = url;
        run(box.node->applySettings(s));
    }
    bool idle() { return waitFor([&] { return !updates.busy(); }, 10'000); }
};

TEST_F(UpdateFlow, NoticesWhenNothingIsOffered)
{
    updates.check(false);
    EXPECT_EQ(notices, QStringList {"Chưa cấu hình địa chỉ kiểm tra bản mới trong Cài đặt"});
    updates.check(true);
    EXPECT_EQ(notices.size(), 1); // quiet: nothing said

    setAddress("http://192.168.1.5/update.json");
    updates.check(false);
    ASSERT_TRUE(idle());
    // A refused address yields no offer, just as an equal version does, so the notice is the same.
    EXPECT_EQ(notices.last(), "Đang dùng bản mới nhất (0.14.2)");

    site.offer("0.14.2", "");
    setAddress(site.server.url("/update.json"));
    notices.clear();
    updates.check(true);
    // A quiet check with no offer gives no signal to wait for. The request count shows that it
    // ran, and busy() that it has finished.
    ASSERT_TRUE(waitFor([&] { return site.server.requests("/update.json") == 1 && !updates.busy(); }));
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_TRUE(offers.isEmpty());
}

TEST_F(UpdateFlow, AcceptDownloadsAndHandsOver)
{
    setAddress(site.server.url("/update.json"));
    QSignalSpy started(&updates, &Updates::downloadStarted);
    QSignalSpy progress(&updates, &Updates::progress);
    QSignalSpy ended(&updates, &Updates::downloadEnded);
    updates.check(true); // an offer shows even when quiet
    ASSERT_TRUE(waitFor([&] { return !offers.isEmpty(); }));
    EXPECT_EQ(offers, QStringList {"0.15.0"});
    updates.answer(true);
    // The counts below are read right after this, so they also require downloadStarted and
    // downloadEnded to come before the quit.
    ASSERT_TRUE(waitFor([&] { return quits == 1; }, 10'000));
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(ended.size(), 1);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toLongLong(), site.installer.size());
    const QString expected = dir.filePath("cache/palvero-update/palvero_0.15.0_amd64.deb");
    // The stub installer creates its file before it writes the path into it.
    EXPECT_TRUE(waitFor([&] { return readFile(opened) == expected.toUtf8(); })) << readFile(opened).toStdString();
    EXPECT_EQ(readFile(expected), site.installer);
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_FALSE(updates.busy());
}

// The first three cases end in the same notice whatever the cause, and a cancelled download ends
// without one. In none of them may the installer open or the app quit.
TEST_F(UpdateFlow, OutcomesOfTheDownload)
{
    setAddress(site.server.url("/update.json"));
    const QString sha = sha256Hex(site.installer);
    const struct {
        const char *label;
        QString sha, path;
        bool cancel;
        QString notice;
    } cases[] = {
        {"wrong digest", QString(64, '0'), "/dl/palvero_0.15.0_amd64.deb", false,
         "Tải bản mới không thành công hoặc file không khớp mã kiểm tra"},
        {"no digest in the manifest", "", "/dl/palvero_0.15.0_amd64.deb", false,
         "Tải bản mới không thành công hoặc file không khớp mã kiểm tra"},
        {"stalled server", sha, "/dl/stall.deb", false, "Tải bản mới không thành công hoặc file không khớp mã kiểm tra"},
        {"Hủy", sha, "/dl/stall.deb", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        site.offer("0.15.0", c.sha, c.path);
        notices.clear();
        offers.clear();
        // A new spy for each case, so reports from the case before cannot satisfy the wait below.
        QSignalSpy progress(&updates, &Updates::progress);
        updates.check(false);
        ASSERT_TRUE(waitFor([&] { return !offers.isEmpty(); }));
        updates.answer(true);
        if (c.cancel) {
            // Cancels once progress has been reported, so it hits a download that is under way.
            ASSERT_TRUE(waitFor([&] { return !progress.isEmpty(); }));
            updates.cancel();
        }
        ASSERT_TRUE(idle());
        EXPECT_EQ(notices, c.notice.isEmpty() ? QStringList() : QStringList {c.notice});
        EXPECT_EQ(quits, 0);
        EXPECT_FALSE(QFile::exists(opened));
    }
    // "Để sau": nothing downloaded.
    site.offer("0.15.0", sha);
    offers.clear();
    // Earlier cases already fetched this path, so the later count is compared with this value and
    // not with 0.
    const int downloads = site.server.requests("/dl/palvero_0.15.0_amd64.deb");
    updates.check(false);
    ASSERT_TRUE(waitFor([&] { return !offers.isEmpty(); }));
    updates.answer(false);
    ASSERT_TRUE(idle());
    EXPECT_EQ(site.server.requests("/dl/palvero_0.15.0_amd64.deb"), downloads);
}

// Changes two unrelated settings first: if checkNow() wrote back an older or default copy of the
// settings, they would be lost.
TEST_F(UpdateFlow, CheckNowStoresOnlyTheAddress)
{
    AppSettings live = box.node->settings();
    live.blocked = {QString(40, 'b')};
    live.autoLockMinutes = 5;
    run(box.node->applySettings(live));
    site.offer("0.14.2", "");
    updates.checkNow("  " + site.server.url("/update.json") + " ");
    ASSERT_TRUE(waitFor([&] { return site.server.requests("/update.json") == 1; }));
    ASSERT_TRUE(idle());
    // The spaces are gone from the stored address too, not just from the one that was fetched.
    EXPECT_EQ(box.node->settings().updateUrl, site.server.url("/update.json"));
    EXPECT_EQ(box.node->settings().blocked, live.blocked);
    EXPECT_EQ(box.node->settings().autoLockMinutes, 5);
    EXPECT_EQ(notices, QStringList {"Đang dùng bản mới nhất (0.14.2)"});
}
