// Crash safety with real processes: a child keeps changing and flushing a store; it is killed
// with SIGKILL at random moments, and every completed flush must survive.
#include "store_fixture.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>

using namespace palvero;
using namespace palvero::test;

namespace {

TEST(StoreCrash, EveryCompletedFlushSurvivesSigkill)
{
    QTemporaryDir dir;
    int lastDone = -1;
    QRandomGenerator rng(20261214);
    int snapshotsSeen = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        child.start(PALVERO_CRASH_CHILD, {dir.path(), QString::number(lastDone + 1)});
        ASSERT_TRUE(child.waitForStarted());
        int done = lastDone;
        bool ready = false;
        auto drain = [&] {
            while (child.canReadLine()) {
                const QByteArray line = child.readLine().trimmed();
                if (line == "ready") ready = true;
                if (line.startsWith("done ")) done = line.mid(5).toInt();
            }
        };
        QObject::connect(&child, &QProcess::readyReadStandardOutput, drain);
        ASSERT_TRUE(waitFor([&] { return ready; }, 10000));
        waitFor([] { return false; }, int(rng.bounded(5, 120)));
        child.kill(); // SIGKILL
        child.waitForFinished(5000);
        drain();
        lastDone = done;

        ChatStore store(dir.path());
        ASSERT_NO_THROW(run(store.load()));
        for (int c = 0; c < 3; ++c) {
            const QString id(40, QChar('a' + c));
            static const ChatList none;
            const ChatList &list = store.chats.find(id) ? *store.chats.find(id) : none;
            QHash<QString, QString> texts;
            for (const ChatItem &i : list) texts.insert(i.id, *i.text);
            for (int g = 0; g <= lastDone; ++g) {
                const QString itemId = QString("00000000-0000-4000-8000-%1").arg(g, 12, 10, QChar('0'));
                ASSERT_TRUE(texts.contains(itemId)) << "generation " << g << " of " << lastDone << " lost";
                const QString expected = g < lastDone ? QString("g%1+").arg(g) : QString("g%1").arg(g);
                // A later flush that was not reported may have landed too; never an older version.
                if (g < lastDone) EXPECT_EQ(texts.value(itemId), expected);
                else EXPECT_TRUE(texts.value(itemId).startsWith(expected));
            }
            for (int k = 1; k < int(list.size()); ++k) ASSERT_LE(list[size_t(k - 1)].ts, list[size_t(k)].ts);
        }
        if (lastDone >= 0) {
            ASSERT_TRUE(store.contacts.contains(QString(40, 'a'))) << "contacts lost";
        }
        // No half-written file: nothing was set aside as corrupt.
        EXPECT_TRUE(QDir(dir.filePath("chats")).entryList({"*.corrupt-*"}).isEmpty());
        EXPECT_TRUE(QDir(dir.path()).entryList({"*.corrupt-*"}).isEmpty());
        if (QFileInfo::exists(dir.filePath("chats/" + QString(40, 'a') + ".json"))) ++snapshotsSeen;
    }
    EXPECT_GT(lastDone, 20) << "the child made too little progress to test anything";
    EXPECT_GT(snapshotsSeen, 0);
}

} // namespace
