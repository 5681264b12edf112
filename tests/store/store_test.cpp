#include "store_fixture.h"

#include <QFileInfo>
#include <QRegularExpression>

using namespace palvero;
using namespace palvero::test;

namespace {

const QString kA = QString(40, 'a');
const QString kB = QString(40, 'b');

class StoreTest : public ::testing::Test {
protected:
    QString path(const QString &rel) { return QDir(dir.path()).filePath(rel); }
    std::unique_ptr<ChatStore> open(std::shared_ptr<StoreFiles> files = std::make_shared<StoreFiles>())
    {
        auto s = std::make_unique<ChatStore>(dir.path(), files);
        run(s->load());
        return s;
    }
    QTemporaryDir dir;
};

TEST_F(StoreTest, EverythingSurvivesARestart)
{
    {
        auto s = open();
        Contact c {kA, "An", 5, QString("mbox"), std::nullopt, true};
        s->contacts.insert(kA, std::make_shared<Contact>(c));
        s->markContactsDirty();
        s->removed.insert(kB, true);
        s->markRemovedDirty();
        s->relay[kB] = {Json {{"t", "x"}}};
        s->markRelayDirty(kB);
        auto &list = s->chat(kA);
        for (int i = 0; i < 3; ++i) {
            list.push_back(item(kA, i, 1000 + i));
            s->markItemDirty(kA, list.back());
        }
        run(s->close());
    }
    auto s = open();
    ASSERT_TRUE(s->contacts.find(kA));
    EXPECT_EQ((*s->contacts.find(kA))->name, "An");
    EXPECT_TRUE((*s->contacts.find(kA))->nv);
    EXPECT_TRUE(s->removed.contains(kB));
    ASSERT_TRUE(s->relay.find(kB));
    EXPECT_EQ(s->relay.find(kB)->size(), 1u);
    ASSERT_EQ(s->chat(kA).size(), 3u);
    EXPECT_EQ(s->chat(kA)[2].text, QString("tin 2"));
    EXPECT_EQ(s->journalCount(kA), 3);
    // A relay queue that became empty loses its file.
    s->relay.find(kB)->clear();
    s->markRelayDirty(kB);
    run(s->flush());
    EXPECT_FALSE(QFileInfo::exists(path("relay/" + kB + ".json")));
}

TEST_F(StoreTest, ManyChangesInOneFlushWindowWriteOneLine)
{
    auto s = open();
    auto &list = s->chat(kA);
    list.push_back(item(kA, 1, 1000));
    for (int v = 0; v < 10; ++v) {
        list[0].text = QString("phiên bản %1").arg(v);
        s->markItemDirty(kA, list[0]);
    }
    EXPECT_TRUE(s->flushScheduled());
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(path("chats/" + kA + ".log")); }, 3000));
    waitFor([&] { return !s->flushScheduled(); }, 1000);
    run(s->flush());
    EXPECT_EQ(lineCount(path("chats/" + kA + ".log")), 1);
    EXPECT_TRUE(readFile(path("chats/" + kA + ".log")).contains("phiên bản 9"));
    run(s->close());
}

TEST_F(StoreTest, JournalFoldsIntoASnapshotPast512Lines)
{
    for (int extra : {12, 13}) {
        SCOPED_TRACE(extra);
        QTemporaryDir d;
        auto s = std::make_unique<ChatStore>(d.path());
        run(s->load());
        auto &list = s->chat(kA);
        for (int i = 0; i < 500; ++i) {
            list.push_back(item(kA, i, 1000 + i));
            s->markItemDirty(kA, list.back());
        }
        run(s->flush());
        EXPECT_EQ(s->journalCount(kA), 500);
        for (int i = 500; i < 500 + extra; ++i) {
            list.push_back(item(kA, i, 1000 + i));
            s->markItemDirty(kA, list.back());
        }
        run(s->flush());
        const QString log = QDir(d.path()).filePath("chats/" + kA + ".log");
        const QString snap = QDir(d.path()).filePath("chats/" + kA + ".json");
        if (extra == 12) {
            EXPECT_EQ(lineCount(log), 512);
            EXPECT_FALSE(QFileInfo::exists(snap));
        } else {
            EXPECT_FALSE(QFileInfo::exists(log));
            EXPECT_EQ(decodeJson(QByteArray("{\"a\":") + readFile(snap) + "}")["a"].size(), 513u);
            EXPECT_EQ(s->journalCount(kA), 0);
        }
        run(s->close());
        auto again = std::make_unique<ChatStore>(d.path());
        run(again->load());
        EXPECT_EQ(again->chat(kA).size(), size_t(500 + extra));
    }
}

TEST_F(StoreTest, JournalReplayRules)
{
    ChatItem first = item(kA, 1, 1000), second = item(kA, 2, 2000);
    writeFile(path("chats/" + kA + ".json"), encodeJson(Json::array({first.toJson(), second.toJson()})));
    ChatItem edited = first;
    edited.text = "sửa";
    ChatItem sameTime = item(kA, 3, 2000);
    ChatItem older = item(kA, 4, 1500);
    QByteArray log = encodeJson(edited.toJson()) + "\r\n" + encodeJson(sameTime.toJson()) + "\n\n" + encodeJson(older.toJson())
        + "\nnot json\n" + encodeJson(item(kA, 5, 3000).toJson()).left(30); // the last line was cut off
    writeFile(path("chats/" + kA + ".log"), log);
    auto s = open();
    const auto &list = s->chat(kA);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].text, QString("sửa")); // replaced in place
    EXPECT_EQ(list[1].id, older.id);          // inserted by time
    EXPECT_EQ(list[2].id, second.id);
    EXPECT_EQ(list[3].id, sameTime.id); // equal times keep arrival order
    EXPECT_EQ(s->journalCount(kA), 5);  // bad and cut lines count, empty ones do not
}

TEST_F(StoreTest, CorruptFilesAreSetAsideNeverOverwritten)
{
    writeFile(path("chats/" + kA + ".json"), "[{broken");
    writeFile(path("chats/" + kA + ".log"), encodeJson(item(kA, 1, 1000).toJson()) + "\n");
    writeFile(path("contacts.json"), "{\"not\":\"an array\"}");
    writeFile(path("chats/" + kA.toUpper() + ".json"), "[]"); // not a safe id: ignored
    writeFile(path("relay/..%2Fx.json"), "[{}]");
    auto s = open();
    const auto &list = s->chat(kA);
    ASSERT_EQ(list.size(), 2u);
    const auto notice = std::find_if(list.begin(), list.end(), [](const ChatItem &i) { return i.system; });
    ASSERT_NE(notice, list.end());
    EXPECT_EQ(notice->id, "damaged-" + kA);
    EXPECT_TRUE(notice->text->startsWith("Một phần lịch sử"));
    EXPECT_FALSE(s->chats.contains(kA.toUpper()));
    EXPECT_TRUE(s->relay.empty());

    const QStringList aside = QDir(path("chats")).entryList({"*.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(path("chats/" + aside[0])), "[{broken");
    EXPECT_EQ(QDir(dir.path()).entryList({"contacts.json.corrupt-*"}).size(), 1);
    // The next flush writes a clean snapshot with the notice and drops the journal.
    run(s->flush());
    EXPECT_FALSE(QFileInfo::exists(path("chats/" + kA + ".log")));
    EXPECT_TRUE(readFile(path("chats/" + kA + ".json")).contains("damaged-"));
    run(s->close());
}

TEST_F(StoreTest, UnreadableFileIsNeverOverwrittenUntilItCanBeRead)
{
    ChatItem old = item(kA, 1, 1000, "cũ");
    writeFile(path("chats/" + kA + ".json"), encodeJson(Json::array({old.toJson()})));
    auto files = std::make_shared<FaultyFiles>();
    files->unreadable = path("chats/" + kA + ".json");
    auto s = open(files);
    EXPECT_TRUE(s->chat(kA).empty()); // no damaged notice either
    auto &list = s->chat(kA);
    for (int i = 2; i < 600; ++i) { // enough to need a snapshot
        list.push_back(item(kA, i, 1000 + i));
        s->markItemDirty(kA, list.back());
    }
    run(s->flush());
    EXPECT_EQ(readFile(path("chats/" + kA + ".json")), encodeJson(Json::array({old.toJson()})));
    files->unreadableFails = false; // the disk recovered
    run(s->fireRetryNow());
    const auto &after = s->chat(kA);
    ASSERT_EQ(after.size(), 599u);
    EXPECT_EQ(after.front().text, QString("cũ"));
    run(s->close());
    auto again = open();
    EXPECT_EQ(again->chat(kA).size(), 599u);
}

TEST_F(StoreTest, DiskFailureBacksOffAndLosesNothing)
{
    auto files = std::make_shared<FaultyFiles>();
    auto s = open(files);
    int changes = 0;
    s->onChanged = [&] { ++changes; };
    files->failWrites = true;
    auto &list = s->chat(kA);
    list.push_back(item(kA, 1, 1000));
    s->markItemDirty(kA, list.back());
    s->contacts.insert(kB, std::make_shared<Contact>(Contact {kB, "Bình", {}, {}, {}, false}));
    s->markContactsDirty();
    run(s->flush());
    EXPECT_FALSE(s->storageError()); // one failure is not reported yet
    std::vector<int> delays {s->pendingRetryMs()};
    for (int i = 0; i < 7; ++i) {
        run(s->fireRetryNow());
        delays.push_back(s->pendingRetryMs());
        EXPECT_EQ(s->storageError(), ChatStore::kStorageErrorText);
    }
    EXPECT_EQ(delays, (std::vector<int> {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    // Meanwhile a newer version of the item must win over the failed one.
    list[0].text = "mới";
    s->markItemDirty(kA, list[0]);
    files->failWrites = false;
    run(s->fireRetryNow());
    EXPECT_FALSE(s->storageError());
    EXPECT_GE(changes, 2);
    run(s->close());
    auto again = open();
    ASSERT_EQ(again->chat(kA).size(), 1u);
    EXPECT_EQ(again->chat(kA)[0].text, QString("mới"));
    EXPECT_TRUE(again->contacts.contains(kB));
}

TEST_F(StoreTest, DeleteTakesTheHistoryAtOnceAndTheFilesInQueueOrder)
{
    auto s = open();
    auto &list = s->chat(kA);
    list.push_back(item(kA, 1, 1000));
    s->markItemDirty(kA, list.back());
    auto flushing = s->flush();
    auto deleting = s->deleteChat(kA);
    EXPECT_FALSE(s->chats.contains(kA));
    // A message arriving before the files are gone starts a new history.
    auto &fresh = s->chat(kA);
    fresh.push_back(item(kA, 2, 2000));
    s->markItemDirty(kA, fresh.back());
    run(std::move(flushing));
    run(std::move(deleting));
    EXPECT_FALSE(QFileInfo::exists(path("chats/" + kA + ".log")));
    run(s->close());
    auto again = open();
    ASSERT_EQ(again->chat(kA).size(), 1u);
    EXPECT_EQ(again->chat(kA)[0].id, item(kA, 2, 0).id);
}

TEST_F(StoreTest, SafeIds)
{
    EXPECT_TRUE(ChatStore::isSafeId(kA));
    EXPECT_TRUE(ChatStore::isSafeId("g_123e4567-e89b-42d3-a456-426614174000"));
    for (const QString &bad : {kA.toUpper(), QString("../x"), QString("g_../../etc"), QString(), QString("g_"), kA + "/"})
        EXPECT_FALSE(ChatStore::isSafeId(bad)) << bad.toStdString();
    // Unsafe ids never reach the disk.
    auto s = open();
    s->chat("../escape").push_back(item("../escape", 1, 1));
    s->markItemDirty("../escape", s->chat("../escape").back());
    s->markChatDirty("../escape");
    run(s->flush());
    EXPECT_FALSE(QFileInfo::exists(path("escape.log")));
    EXPECT_TRUE(QDir(path("chats")).entryList(QDir::Files).isEmpty());
}

TEST_F(StoreTest, SettingsWritesKeepCallOrderAndTheirOwnMoment)
{
    auto s = open();
    AppSettings live;
    live.notifications = false;
    auto first = s->saveSettings(live);
    live.notifications = true;
    live.bridgeToken = "mã";
    auto second = s->saveSettings(live);
    live.bridgeToken = "changed after the call";
    run(std::move(first));
    run(std::move(second));
    const AppSettings back = AppSettings::load(s->settingsFile(), std::nullopt);
    EXPECT_TRUE(back.notifications);
    EXPECT_EQ(back.bridgeToken, "mã");
}

} // namespace
