/*
 * Checks how a profile name decides where the program keeps its files, first through direct calls
 * and then by running the real program. The direct tests give ProfilePaths::resolve and _profile
 * fixed inputs. The others start the built executable with its data folder pointed into a
 * temporary directory and judge it by its output, exit code and files. Tests that expect a full
 * start run it inside a Namespace, and are skipped when that cannot be made.
 */
#include "base/profile.h"
#include "crypto/identity.h"
#include "wire/protocol.h"
#include "test_util.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <sys/stat.h>
#include <unistd.h>

using namespace palvero;

namespace {

TEST(Profile, FoldersAndDefaultNames)
{
    // An empty profile uses the folder default and adds no suffix; a name such as work gives
    // profile-work and the suffix (work). The host is cut at its first dot, so studio.office.lan
    // becomes studio. With no downloads folder, as in the last row, one under the profile folder
    // takes its place.
    const struct {
        QString profile, downloads, host;
        QString profileDir, downloadDir, defaultName;
    } cases[] = {
        {"", "/home/u/Downloads", "studio.office.lan", "/b/default", "/home/u/Downloads/Palvero", "studio"},
        {"work", "/home/u/Downloads", "studio", "/b/profile-work", "/home/u/Downloads/Palvero (work)", "studio (work)"},
        {"test", "", "studio.local", "/b/profile-test", "/b/profile-test/downloads/Palvero (test)", "studio (test)"},
    };
    for (const auto &c : cases) {
        const auto p = ProfilePaths::resolve(c.profile, "/b", c.downloads, c.host);
        EXPECT_EQ(p.profileDir, c.profileDir);
        EXPECT_EQ(p.identityFile, c.profileDir + "/identity.json");
        EXPECT_EQ(p.dataDir, c.profileDir + "/data");
        EXPECT_EQ(p.downloadDir, c.downloadDir);
        EXPECT_EQ(p.defaultName, c.defaultName);
    }
}

TEST(Profile, EmptyAndUnsetVariableBehaveAlike)
{
    // The environment belongs to the whole test process, so the variable is unset again at the
    // end; later tests would otherwise inherit work.
    qunsetenv("PALVERO_PROFILE");
    const QString unset = _profile();
    qputenv("PALVERO_PROFILE", "");
    EXPECT_EQ(_profile(), unset);
    EXPECT_EQ(_profile(), "");
    qputenv("PALVERO_PROFILE", "work");
    EXPECT_EQ(_profile(), "work");
    qunsetenv("PALVERO_PROFILE");
}

// The real program, in a network namespace of its own so that its discovery stays off the
// machine's network: prints its id and fingerprint, the same on every run, per profile, and
// stops cleanly on SIGTERM.
// The first `n` lines the process prints, waiting at most `ms`.
QStringList readLines(QProcess &p, int n, int ms = 20000)
{
    QStringList lines;
    palvero::test::waitFor([&] {
        while (p.canReadLine()) lines << QString::fromUtf8(p.readLine()).trimmed();
        // Stopping when the process ends spares a failed start the full wait. The list can then
        // hold fewer than n lines, so callers check its size.
        return lines.size() >= n || p.state() == QProcess::NotRunning;
    }, ms);
    return lines;
}

// Owns a network namespace for the length of a test. Declare it before the processes that run in
// it: locals are destroyed in reverse order, so it is deleted after they are gone.
class Namespace {
public:
    // The process id in the name keeps two test programs running at once apart.
    Namespace() : name(QString("pvp%1").arg(::getpid()))
    {
        // The chain stops at the first failure, so without root no ip command runs. Loopback is
        // down in a new namespace and has to be brought up.
        ok = ::geteuid() == 0 && QProcess::execute("ip", {"netns", "add", name}) == 0
            && QProcess::execute("ip", {"-n", name, "link", "set", "lo", "up"}) == 0;
    }
    ~Namespace()
    {
        if (ok) QProcess::execute("ip", {"netns", "del", name});
    }
    QString name;
    bool ok = false;
};

TEST(Profile, ProgramPrintsAStableIdPerProfileAndStopsCleanly)
{
    Namespace ns;
    if (!ns.ok) GTEST_SKIP() << "needs root and ip to keep the program off the machine's network";
    QTemporaryDir home;
    // Runs the program once for a profile and returns what it printed. Runs share home, so a later
    // one finds an earlier one's files. The checks are EXPECT because ASSERT returns no value,
    // which this lambda cannot do.
    auto launch = [&](const QString &profile) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("HOME", home.path());
        env.insert("PALVERO_PROFILE", profile);
        p.setProcessEnvironment(env);
        p.start("ip", {"netns", "exec", ns.name, PALVERO_EXE});
        const QStringList lines = readLines(p, 2);
        p.terminate(); // SIGTERM
        EXPECT_TRUE(p.waitForFinished(20000));
        // Death by an unhandled signal would count as CrashExit, so NormalExit shows that the
        // program handled SIGTERM and left by itself.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return lines;
    };
    const QStringList first = launch("");
    ASSERT_EQ(first.size(), 2);
    EXPECT_TRUE(isPeerId(first[0]));
    EXPECT_EQ(first[1], fingerprint(first[0]));
    // The second run has to load the identity that the first one stored; a newly made one would
    // print another id.
    EXPECT_EQ(launch(""), first);
    const QStringList work = launch("work");
    ASSERT_EQ(work.size(), 2);
    EXPECT_NE(work[0], first[0]);

    const QString identity = home.filePath("data/Palvero/default/identity.json");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(identity).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_TRUE(QFileInfo::exists(home.filePath("data/Palvero/profile-work/identity.json")));
    QFile log(home.filePath("data/Palvero/default/data/logs/app.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Trimming removes the final newline, which would otherwise give split an empty last entry.
    const QList<QByteArray> logLines = log.readAll().trimmed().split('\n');
    EXPECT_TRUE(logLines.last().endsWith("INFO Đã dừng")) << logLines.last().toStdString();
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const QByteArray &l) { return l.contains("Khởi động xong, cổng"); }));
}

TEST(Profile, ProgramReportsAMalformedIdentityAndKeepsIt)
{
    QTemporaryDir home;
    const QString dir = home.filePath("data/Palvero/default");
    QDir().mkpath(dir);
    QFile f(dir + "/identity.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // This is valid JSON whose seed is a number instead of text, so parsing succeeds and the check
    // of the field must fail.
    f.write("{\"seed\":1}");
    f.close();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("HOME", home.path());
    env.remove("PALVERO_PROFILE");
    p.setProcessEnvironment(env);
    p.start(PALVERO_EXE, {});
    // The error screen stays open; the reason goes to standard error as well.
    QByteArray errors;
    palvero::test::waitFor([&] {
        // Each read empties the buffer and the message may arrive in pieces, so the text is
        // collected.
        errors += p.readAllStandardError();
        return errors.contains("seed") || p.state() == QProcess::NotRunning;
    }, 30000);
    EXPECT_TRUE(errors.contains("seed")) << errors.toStdString();
    p.terminate();
    p.waitForFinished(20000);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "{\"seed\":1}");
}

} // namespace

namespace {

TEST(Profile, OneRunningCopyPerProfile)
{
    Namespace ns;
    if (!ns.ok) GTEST_SKIP() << "needs root and ip to keep the program off the machine's network";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("HOME", home.path());
    env.insert("PALVERO_PROFILE", "shared");
    QProcess first;
    first.setProcessEnvironment(env);
    first.start("ip", {"netns", "exec", ns.name, PALVERO_EXE});
    // Both lines must be out before the second copy starts, or the two would race for the profile.
    ASSERT_EQ(readLines(first, 2).size(), 2);
    QProcess second;
    second.setProcessEnvironment(env);
    second.start("ip", {"netns", "exec", ns.name, PALVERO_EXE});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty()); // it never started a node
    EXPECT_EQ(first.state(), QProcess::Running);
    // Another profile is not affected.
    env.insert("PALVERO_PROFILE", "other");
    QProcess third;
    // A QProcess keeps its own copy of the environment, so changing env does not touch the
    // processes set up earlier.
    third.setProcessEnvironment(env);
    third.start("ip", {"netns", "exec", ns.name, PALVERO_EXE});
    EXPECT_EQ(readLines(third, 2).size(), 2);
    for (QProcess *p : {&first, &third}) {
        p->terminate();
        EXPECT_TRUE(p->waitForFinished(20000));
        EXPECT_EQ(p->exitCode(), 0);
    }
    // A copy that died without cleaning up does not lock the profile for good.
    env.insert("PALVERO_PROFILE", "shared");
    QProcess crashed;
    crashed.setProcessEnvironment(env);
    crashed.start("ip", {"netns", "exec", ns.name, PALVERO_EXE}); // ip execs the program: same process
    ASSERT_TRUE(crashed.waitForStarted());
    palvero::test::waitFor([&] { return QFile::exists(home.filePath("data/Palvero/profile-shared/palvero.lock")) && crashed.canReadLine(); }, 20000);
    // SIGKILL cannot be caught, so the program gets no chance to remove its lock file, and the
    // next copy has to start in spite of it.
    crashed.kill();
    crashed.waitForFinished(5000);
    QProcess again;
    again.setProcessEnvironment(env);
    again.start("ip", {"netns", "exec", ns.name, PALVERO_EXE});
    EXPECT_EQ(readLines(again, 2).size(), 2);
    again.terminate();
    again.waitForFinished(20000);
}

} // namespace
