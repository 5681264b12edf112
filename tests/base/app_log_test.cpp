#include "base/app_log.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

using namespace palvero;
using palvero::test::run;

namespace {

class AppLogTest : public ::testing::Test {
protected:
    void SetUp() override { AppLog::resetForTest(); }
    void TearDown() override
    {
        // Stopped first, so the file is no longer in use when the state is reset and `dir` is
        // removed.
        run(AppLog::stop());
        AppLog::resetForTest();
    }
    QStringList fileLines(const QString &name)
    {
        QFile f(dir.filePath("logs/" + name));
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        // The final newline leaves an empty last piece: "a\n" splits into "a" and "". Just that
        // one is dropped, so blank lines inside the file still count.
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        return lines;
    }
    QTemporaryDir dir;
};

TEST_F(AppLogTest, LineFormat)
{
    qCInfo(lcApp).noquote() << "xin chào";
    qCWarning(lcApp).noquote() << "cẩn thận";
    const QStringList r = AppLog::recent();
    ASSERT_EQ(r.size(), 2);
    const QRegularExpression re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? (INFO|WARN) .+$)");
    EXPECT_TRUE(re.match(r[0]).hasMatch()) << r[0].toStdString();
    EXPECT_TRUE(r[0].endsWith(" INFO xin chào"));
    EXPECT_TRUE(r[1].endsWith(" WARN cẩn thận"));

    // Microseconds only when they are not zero.
    const qint64 t = 1700000000123000LL;
    EXPECT_TRUE(AppLog::formatTime(t).endsWith(".123"));
    EXPECT_TRUE(AppLog::formatTime(t + 456).endsWith(".123456"));
}

TEST_F(AppLogTest, TakesThePartsCategoriesFromAnyThreadAndLeavesQtsOwnAlone)
{
    const QLoggingCategory qtsOwn("qt.example");
    qCWarning(qtsOwn) << "not ours";
    qCInfo(lcFiles).noquote() << "tệp";
    qCWarning(lcGroups).noquote() << "nhóm";
    QThread *worker = QThread::create([] { qCWarning(lcStore).noquote() << "từ luồng khác"; });
    worker->start();
    worker->wait();
    delete worker;
    QStringList r = AppLog::recent();
    ASSERT_EQ(r.size(), 2) << r.join('\n').toStdString();
    EXPECT_TRUE(r[0].endsWith(" INFO tệp"));
    EXPECT_TRUE(r[1].endsWith(" WARN nhóm"));
    // A worker's line is written by the main thread, once its events run.
    palvero::test::waitFor([] { return AppLog::recent().size() == 3; }, 2000);
    r = AppLog::recent();
    ASSERT_EQ(r.size(), 3);
    EXPECT_TRUE(r[2].endsWith(" WARN từ luồng khác"));

    // A part silenced by the rules logs nothing.
    QLoggingCategory::setFilterRules(QStringLiteral("palvero.files.info=false"));
    qCInfo(lcFiles).noquote() << "im lặng";
    QLoggingCategory::setFilterRules(QString());
    EXPECT_EQ(AppLog::recent().size(), 3);
}

TEST(AppLogText, TextFromOutsideFitsOneLine)
{
    const QString pair = QString::fromUtf8("😀");
    const struct {
        QString in;
        int max;
        QString out;
    } cases[] = {
        {"Connection refused", 160, "Connection refused"},
        {"v\n2026-01-01T00:00:00 INFO giả\r", 160, "v 2026-01-01T00:00:00 INFO giả "},
        {QString(200, 'x'), 160, QString(160, 'x') + "…"},
        {QString(3, 'a') + pair, 4, "aaa…"}, // never half of a surrogate pair
        {QString("a\u2028b"), 10, "a b"},
    };
    for (const auto &c : cases) EXPECT_EQ(AppLog::oneLine(c.in, c.max), c.out) << c.in.toStdString();
}

TEST_F(AppLogTest, KeepsTheLast300LinesAndMemoryOnlyBeforeStart)
{
    for (int i = 0; i < 301; ++i) qCInfo(lcApp).noquote() << QString::number(i);
    const QStringList r = AppLog::recent();
    ASSERT_EQ(r.size(), 300);
    EXPECT_TRUE(r.first().endsWith(" INFO 1"));
    EXPECT_TRUE(r.last().endsWith(" INFO 300"));
    EXPECT_FALSE(AppLog::logFilePath());

    run(AppLog::start(dir.path()));
    qCInfo(lcApp).noquote() << "after start";
    run(AppLog::stop());
    const QStringList lines = fileLines("app.log");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("INFO --- Palvero bắt đầu ---"));
    EXPECT_TRUE(lines[1].endsWith("INFO after start"));
    EXPECT_EQ(AppLog::logFilePath(), dir.filePath("logs/app.log"));
}

TEST_F(AppLogTest, ErrorAddsTheErrorAndSixTraceLines)
{
    QStringList trace;
    for (int i = 0; i < 20; ++i) trace << QStringLiteral("#%1 frame").arg(i);
    // Of the 20 frames the first six are joined by " / " into an entry of their own, after the one
    // with the message and the error text.
    AppLog::error("Không khởi động được", QString("disk full"), trace.join('\n'));
    AppLog::error("plain");
    const QStringList r = AppLog::recent();
    ASSERT_EQ(r.size(), 3);
    EXPECT_TRUE(r[0].endsWith(" ERROR Không khởi động được | disk full"));
    EXPECT_TRUE(r[1].endsWith(" ERROR #0 frame / #1 frame / #2 frame / #3 frame / #4 frame / #5 frame"));
    EXPECT_TRUE(r[2].endsWith(" ERROR plain"));
}

TEST_F(AppLogTest, LargeExistingFileIsMovedAsideAtStart)
{
    QDir().mkpath(dir.filePath("logs"));
    {
        QFile old(dir.filePath("logs/app.log"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // 600,000 bytes is past 512 KiB (524,288). The block closes the file before start() has to
        // move it.
        old.write(QByteArray(600000, 'x'));
    }
    run(AppLog::start(dir.path()));
    run(AppLog::stop());
    EXPECT_EQ(QFileInfo(dir.filePath("logs/app.1.log")).size(), 600000);
    const QStringList lines = fileLines("app.log");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith("--- Palvero bắt đầu ---"));
}

TEST_F(AppLogTest, SmallExistingFileIsContinued)
{
    QDir().mkpath(dir.filePath("logs"));
    {
        QFile old(dir.filePath("logs/app.log"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier line\n");
    }
    run(AppLog::start(dir.path()));
    run(AppLog::stop());
    const QStringList lines = fileLines("app.log");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("logs/app.1.log")));
}

TEST_F(AppLogTest, RotatesWhenTheCharacterEstimatePasses512KiB)
{
    run(AppLog::start(dir.path()));
    // 100 Vietnamese letters count 100 + 1 although they take 200 bytes.
    const QString message = QString(100, QChar(0x1EA1)); // "ạ"
    // Counted from the lines as written: a time stamp is three digits longer when its
    // microseconds are not a whole millisecond.
    qint64 total = AppLog::recent().last().size() + 1;
    const qint64 widest = QString("2027-01-03T12:04:48.696997 INFO ").size() + message.size() + 1;
    while (total + widest <= AppLog::kRotateBytes) {
        qCInfo(lcApp).noquote() << message;
        total += AppLog::recent().last().size() + 1;
    }
    AppLog::drain();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("logs/app.1.log"))) << "rotated too early";
    // Bytes on disk are far past 512 KiB already: the estimate is in characters.
    EXPECT_GT(QFileInfo(dir.filePath("logs/app.log")).size(), AppLog::kRotateBytes);
    while (total <= AppLog::kRotateBytes) {
        qCInfo(lcApp).noquote() << message;
        total += AppLog::recent().last().size() + 1;
    }
    qCInfo(lcApp).noquote() << "first line of the new file";
    run(AppLog::stop());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("logs/app.1.log")));
    const QStringList lines = fileLines("app.log");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith("INFO first line of the new file"));
}

TEST_F(AppLogTest, UncreatableFolderLeavesTheLogInMemory)
{
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    run(AppLog::start(dir.filePath("file"))); // "file/logs" cannot be created
    qCInfo(lcApp).noquote() << "still kept";
    EXPECT_FALSE(AppLog::logFilePath());
    EXPECT_TRUE(AppLog::recent().last().endsWith("INFO still kept"));
}

} // namespace
