#include "store_fixture.h"

#include "base/errors.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using namespace palvero;
using namespace palvero::test;

namespace {

const QString kA = QString(40, 'a');
const QString kB = QString(40, 'b');

const ChatList &history(const ChatStore &s, const QString &id)
{
    static const ChatList none;
    return s.chats.find(id) ? *s.chats.find(id) : none;
}

class StoreTest : public ::testing::Test {
protected:
    QString path(const QString &rel) { return QDir(dir.path()).filePath(rel); }
    // Loading has finished when the store is handed over. Stores opened in one test share its
    // folder, so a second call acts as a restart. A test that passes its own file layer keeps a
    // pointer to it and can change its behaviour later.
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
        s->relay.add(kB, Json {{"id", "x"}, {"from", kA.toStdString()}, {"ts", 5}}, "10.0.0.2", true);
        for (int i = 0; i < 3; ++i) s->add(item(kA, i, 1000 + i));
        run(s->close());
    }
    auto s = open();
    ASSERT_TRUE(s->contacts.find(kA));
    EXPECT_EQ((*s->contacts.find(kA))->name, "An");
    EXPECT_TRUE((*s->contacts.find(kA))->nv);
    EXPECT_TRUE(s->removed.contains(kB));
    ASSERT_TRUE(s->relay.find(kB));
    ASSERT_EQ(s->relay.find(kB)->size(), 1u);
    const RelayEntry &held = s->relay.find(kB)->front();
    EXPECT_EQ(held.id, "x");
    EXPECT_EQ(held.from, kA);
    EXPECT_EQ(held.ts, 5);
    EXPECT_EQ(held.source, "10.0.0.2");
    EXPECT_TRUE(held.stranger);
    ASSERT_EQ(history(*s, kA).size(), 3u);
    EXPECT_EQ(history(*s, kA)[2].text, QString("tin 2"));
    EXPECT_EQ(s->journalCount(kA), 3);
    // A relay queue that became empty loses its file.
    EXPECT_EQ(s->relay.removeIf(kB, [](const RelayEntry &) { return true; }), 1);
    EXPECT_FALSE(s->relay.find(kB));
    run(s->flush());
    EXPECT_FALSE(QFileInfo::exists(path("relay/" + kB + ".log")));
}

// An office PC restarts: what the user has not read yet is still counted. Folders from before
// the counts were kept, and entries that name nothing, read as none.
TEST_F(StoreTest, UnreadCountsSurviveARestart)
{
    {
        auto s = open();
        EXPECT_TRUE(s->unread.isEmpty()); // no file yet: nothing unread
        s->unread.insert(kA, 2);
        s->unread.insert("g_0b6e1d3a-5f0c-4b7e-9a55-2f1d6c7e8a90", 1);
        s->unread.insert(kB, 0);
        s->markUnreadDirty();
        run(s->close());
    }
    {
        auto s = open();
        EXPECT_EQ(s->unread.value(kA), 2);
        EXPECT_EQ(s->unread.size(), 2); // a count of 0 is not kept
        s->unread.remove(kA);
        s->markUnreadDirty();
        run(s->close());
    }
    EXPECT_FALSE(open()->unread.contains(kA));
    // Only the first of these four entries is usable. "../x" is no safe id, the count "5" is a
    // string, and 7 is not an object at all. Each is dropped alone without spoiling the list.
    writeFile(path("unread.json"), QByteArray(R"([{"id":")") + kA.toLatin1()
                                       + R"(","n":3},{"id":"../x","n":4},{"id":")" + kB.toLatin1() + R"(","n":"5"},7])");
    auto s = open();
    EXPECT_EQ(s->unread.value(kA), 3);
    EXPECT_EQ(s->unread.size(), 1);
}

// What an acknowledgement waits for is the history alone: the unread count beside it still goes
// to disk, at its scheduled flush, and survives a restart.
TEST_F(StoreTest, AnItemsFlushWritesTheHistoryAndLeavesTheRestScheduled)
{
    {
        auto s = open();
        s->add(item(kA, 1, 1000));
        s->unread.insert(kA, 1);
        s->markUnreadDirty();
        run(s->flushItems());
        EXPECT_FALSE(s->isUnsaved(kA, item(kA, 1, 0).id));
        EXPECT_EQ(lineCount(path("chats/" + kA + ".log")), 1);
        EXPECT_FALSE(QFileInfo::exists(path("unread.json")));
        EXPECT_TRUE(s->flushScheduled());
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(path("unread.json")); }, 3000));
    }
    auto s = open();
    EXPECT_EQ(history(*s, kA).size(), 1);
    EXPECT_EQ(s->unread.value(kA), 1);
}

TEST_F(StoreTest, ManyChangesInOneFlushWindowWriteOneLine)
{
    auto s = open();
    s->add(item(kA, 1, 1000));
    for (int v = 0; v < 10; ++v)
        s->update(kA, item(kA, 1, 0).id, [&](ChatItem &i) { i.text = QString("phiên bản %1").arg(v); });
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
        for (int i = 0; i < 500; ++i) s->add(item(kA, i, 1000 + i));
        run(s->flush());
        EXPECT_EQ(s->journalCount(kA), 500);
        for (int i = 500; i < 500 + extra; ++i) s->add(item(kA, i, 1000 + i));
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
        EXPECT_EQ(history(*again, kA).size(), size_t(500 + extra));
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
    const auto &list = history(*s, kA);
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
    const auto &list = history(*s, kA);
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
    EXPECT_TRUE(history(*s, kA).empty()); // no damaged notice either
    for (int i = 2; i < 600; ++i) s->add(item(kA, i, 1000 + i)); // enough to need a snapshot
    run(s->flush());
    EXPECT_EQ(readFile(path("chats/" + kA + ".json")), encodeJson(Json::array({old.toJson()})));
    files->unreadableFails = false; // the disk recovered
    run(s->fireRetryNow());
    const auto &after = history(*s, kA);
    ASSERT_EQ(after.size(), 599u);
    EXPECT_EQ(after.front().text, QString("cũ"));
    run(s->close());
    auto again = open();
    EXPECT_EQ(history(*again, kA).size(), 599u);
}

TEST_F(StoreTest, DiskFailureBacksOffAndLosesNothing)
{
    auto files = std::make_shared<FaultyFiles>();
    auto s = open(files);
    int changes = 0;
    s->onChanged = [&] { ++changes; };
    files->failWrites = true;
    s->add(item(kA, 1, 1000));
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
    s->update(kA, item(kA, 1, 0).id, [](ChatItem &i) { i.text = "mới"; });
    files->failWrites = false;
    run(s->fireRetryNow());
    EXPECT_FALSE(s->storageError());
    EXPECT_GE(changes, 2);
    run(s->close());
    auto again = open();
    ASSERT_EQ(history(*again, kA).size(), 1u);
    EXPECT_EQ(history(*again, kA)[0].text, QString("mới"));
    EXPECT_TRUE(again->contacts.contains(kB));
}

TEST_F(StoreTest, DeleteTakesTheHistoryAtOnceAndTheFilesInQueueOrder)
{
    auto s = open();
    s->add(item(kA, 1, 1000));
    auto flushing = s->flush();
    auto deleting = s->deleteChat(kA);
    EXPECT_FALSE(s->chats.contains(kA));
    // A message arriving before the files are gone starts a new history.
    s->add(item(kA, 2, 2000));
    run(std::move(flushing));
    run(std::move(deleting));
    EXPECT_FALSE(QFileInfo::exists(path("chats/" + kA + ".log")));
    run(s->close());
    auto again = open();
    ASSERT_EQ(history(*again, kA).size(), 1u);
    EXPECT_EQ(history(*again, kA)[0].id, item(kA, 2, 0).id);
}

// Every change to a history goes through the store, which says which item it was; a lookup finds
// items also in a history written out of time order.
TEST_F(StoreTest, ChangesNameTheirItemAndLookupsFindEveryItem)
{
    ChatItem late = item(kA, 1, 3000), early = item(kA, 2, 1000), same = item(kA, 3, 3000);
    writeFile(path("chats/" + kA + ".json"), encodeJson(Json::array({late.toJson(), early.toJson(), same.toJson()})));
    auto s = open();
    for (const ChatItem &i : {late, early, same}) {
        ASSERT_TRUE(s->find(kA, i.id)) << i.id.toStdString();
        EXPECT_EQ(s->find(kA, i.id)->ts, i.ts);
    }
    EXPECT_FALSE(s->find(kA, item(kA, 9, 0).id));
    EXPECT_FALSE(s->find(kB, late.id));

    QStringList heard;
    for (auto [signal, name] : {std::pair {&ChatStore::itemAdded, "added"}, std::pair {&ChatStore::itemChanged, "changed"},
                                std::pair {&ChatStore::itemRemoved, "removed"}})
        QObject::connect(s.get(), signal, [&heard, name = QString(name)](const QString &c, const QString &i) {
            heard << name + " " + c.left(1) + " " + i.right(1);
        });
    QObject::connect(s.get(), &ChatStore::conversationChanged, [&](const QString &c) { heard << "history " + c.left(1); });
    s->add(item(kA, 4, 2000));
    EXPECT_TRUE(s->update(kA, item(kA, 4, 0).id, [](ChatItem &i) { i.status = MessageStatus::failed; }));
    EXPECT_FALSE(s->update(kA, item(kA, 8, 0).id, [](ChatItem &) {}));
    s->add(item(kA, 4, 2000, "lại")); // the same id again replaces it
    EXPECT_TRUE(s->update(kA, early.id, [](ChatItem &i) { i.ts = 5000; })); // moved in time
    EXPECT_TRUE(s->remove(kA, same.id));
    EXPECT_FALSE(s->remove(kA, same.id));
    EXPECT_EQ(heard, (QStringList {"added a 4", "changed a 4", "changed a 4", "history a", "removed a 3"}));
    QStringList order;
    for (const ChatItem &i : history(*s, kA)) order << i.id.right(1);
    EXPECT_EQ(order, (QStringList {"4", "1", "2"}));
    EXPECT_EQ(s->find(kA, early.id)->ts, 5000);
    EXPECT_EQ(s->shownCount(kA), 3);
    run(s->close());
    auto again = open();
    EXPECT_EQ(history(*again, kA).size(), 3u);
    EXPECT_EQ(again->find(kA, item(kA, 4, 0).id)->text, QString("lại"));
}

TEST_F(StoreTest, SafeIds)
{
    EXPECT_TRUE(ChatStore::isSafeId(kA));
    EXPECT_TRUE(ChatStore::isSafeId("g_123e4567-e89b-42d3-a456-426614174000"));
    for (const QString &bad : {kA.toUpper(), QString("../x"), QString("g_../../etc"), QString(), QString("g_"), kA + "/"})
        EXPECT_FALSE(ChatStore::isSafeId(bad)) << bad.toStdString();
    // Unsafe ids never reach the disk.
    auto s = open();
    s->add(item("../escape", 1, 1));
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
    // Each call takes the values of that moment, so the task can finish later while live goes on
    // changing.
    auto first = s->saveSettings(live);
    live.notifications = true;
    live.bridgeToken = "mã";
    auto second = s->saveSettings(live);
    live.bridgeToken = "changed after the call";
    run(std::move(first));
    run(std::move(second));
    // The second call must be the last to write: notifications are on and the token is "mã". The
    // text set after both calls is in neither.
    const AppSettings back = AppSettings::load(s->settingsFile(), std::nullopt);
    EXPECT_TRUE(back.notifications);
    EXPECT_EQ(back.bridgeToken, "mã");
}

} // namespace

// ---- Relay queues on disk: an index in memory, one file of lines per recipient ---------------

namespace {

// Records what the store does to the relay folder; appends can be torn half-way or held until released.
class RelayDisk : public StoreFiles {
public:
    // One record for each write attempt, including an append that is then torn.
    struct Call {
        QString kind, file;
        qint64 bytes;
    };
    std::vector<Call> calls;
    // Disk calls arrive on another thread than the test, so the list of calls is only touched
    // under this lock.
    std::mutex lock;
    // The test sets hold to stop the next write and reads holding to learn that one has arrived
    // and is waiting.
    std::atomic<bool> tearAppends {false}, hold {false}, holding {false};

    void append(const QString &path, const QByteArray &data) override
    {
        wait();
        note("append", path, data.size());
        // Half of the bytes really reach the file before the error, as on a disk that fills up in
        // mid-write. Rewrites can be held but not torn.
        if (tearAppends) {
            StoreFiles::append(path, data.left(data.size() / 2));
            throw FileError("No space left on device");
        }
        StoreFiles::append(path, data);
    }
    void writeAtomic(const QString &path, const QString &tmp, const QByteArray &data) override
    {
        wait();
        note("write", path, data.size());
        StoreFiles::writeAtomic(path, tmp, data);
    }
    // Hands over the calls and clears the list, so each check sees only what happened since the
    // last one. Histories and JSON files are left out.
    std::vector<Call> relayCalls()
    {
        std::lock_guard g(lock);
        std::vector<Call> out;
        for (const Call &c : calls)
            if (c.file.endsWith(".log") && !c.file.contains("chats")) out.push_back(c);
        calls.clear();
        return out;
    }

private:
    void note(const char *kind, const QString &path, qint64 bytes)
    {
        std::lock_guard g(lock);
        calls.push_back({kind, path, bytes});
    }
    void wait()
    {
        // Set before the loop, so a test that sees holding knows the write already has its data
        // and has not touched the file yet.
        holding = hold.load();
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        holding = false;
    }
};

// The number n goes into both id and ts, and ts is how numbersIn gets it back: entry 3 has the
// time 1003. ctChars sets the length of the line, which decides when a file is worth rewriting.
Json sealedLike(const QString &to, int n, int ctChars = 100)
{
    return Json {{"id", QString("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar('0')).toStdString()},
                 {"to", to.toStdString()},
                 {"from", kA.toStdString()},
                 {"ct", std::string(size_t(ctChars), char('a' + n % 26))},
                 {"ts", 1000 + n}};
}

std::vector<int> numbersIn(const std::vector<Json> &held)
{
    std::vector<int> out;
    for (const Json &e : held) out.push_back(int(e["ts"].get<qint64>() - 1000));
    return out;
}

class RelayFiles : public StoreTest {
protected:
    std::shared_ptr<RelayDisk> disk = std::make_shared<RelayDisk>();
    QString log() { return path("relay/" + kB + ".log"); }
    // Goes through readAll and not just the index, so a wrong position in the file would show up
    // as wrong or missing numbers.
    std::vector<int> held(ChatStore &s) { return numbersIn(run(s.relay.readAll(kB))); }
    void dropNumbers(ChatStore &s, std::set<int> numbers)
    {
        s.relay.removeIf(kB, [&](const RelayEntry &e) { return numbers.count(int(e.ts - 1000)) > 0; });
    }
};

TEST_F(RelayFiles, AnEntryAppendsOneLineAndARemovalATombstone)
{
    auto s = open(disk);
    for (int i = 0; i < 20; ++i) s->relay.add(kB, sealedLike(kB, i, 4000), "10.0.0.2", true);
    run(s->flush());
    // Throws away the calls made while filling the queue, so that the next list starts with entry
    // 20.
    disk->relayCalls();
    const qint64 before = QFileInfo(log()).size();

    s->relay.add(kB, sealedLike(kB, 20, 4000), "10.0.0.2", true);
    run(s->flush());
    auto calls = disk->relayCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "append");
    // The size kept in the index is the length of the whole line on disk, which is what the
    // position of the next line depends on.
    EXPECT_EQ(calls[0].bytes, s->relay.find(kB)->back().size); // the new line and nothing else
    EXPECT_EQ(QFileInfo(log()).size(), before + calls[0].bytes);

    dropNumbers(*s, {3, 20});
    run(s->flush());
    calls = disk->relayCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "append");
    // Two removals go out in one append that is far shorter than a 4000-character entry. With 2
    // dead lines against 19 live ones, a rewrite does not pay yet.
    EXPECT_LT(calls[0].bytes, 100);
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i)
        if (i != 3) expected.push_back(i);
    EXPECT_EQ(held(*s), expected);
    run(s->close());
    auto again = open();
    EXPECT_EQ(held(*again), expected);
    // The sizes counted on loading must agree with those kept up to date while running, since they
    // decide about rewriting.
    EXPECT_EQ(again->relay.liveBytes(), s->relay.liveBytes());
}

TEST_F(RelayFiles, RewrittenOnceRemovedLinesOutweighLiveOnes)
{
    auto s = open(disk);
    // The entries are nearly equal in size, so comparing bytes comes down to counting lines.
    for (int i = 0; i < 10; ++i) s->relay.add(kB, sealedLike(kB, i, 20000), "10.0.0.2", false);
    run(s->flush());
    disk->relayCalls();
    dropNumbers(*s, {0, 1, 2, 3});
    run(s->flush());
    EXPECT_EQ(disk->relayCalls()[0].kind, "append"); // 4 dead against 6 live
    // Now 6 are dead against 4 live, so the removed lines outweigh the rest.
    dropNumbers(*s, {5, 7});
    run(s->flush());
    const auto calls = disk->relayCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "write");
    // After a rewrite the file holds the live lines and no trace of the removed ones.
    EXPECT_EQ(QFileInfo(log()).size(), s->relay.liveBytes());
    EXPECT_EQ(s->relay.deadBytes(), 0);
    EXPECT_EQ(held(*s), (std::vector<int> {4, 6, 8, 9}));
    run(s->close());
    EXPECT_EQ(held(*open()), (std::vector<int> {4, 6, 8, 9}));
}

TEST_F(RelayFiles, ChangesWhileAWriteIsUnderWayLandInTheirPlaces)
{
    // For an append and for a rewrite: entries added and removed while the disk is busy are
    // found where the index says once it is done, and after a restart.
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite);
        QTemporaryDir d;
        auto files = std::make_shared<RelayDisk>();
        auto s = std::make_unique<ChatStore>(d.path(), files);
        run(s->load());
        for (int i = 0; i < 8; ++i) s->relay.add(kB, sealedLike(kB, i, 20000), "10.0.0.2", false);
        run(s->flush());
        files->relayCalls();
        s->relay.add(kB, sealedLike(kB, 8, 20000), "10.0.0.2", false);
        // With entry 8 there are nine entries. Dropping five leaves four live, which tips the
        // flush from an append into a rewrite.
        if (rewrite) dropNumbers(*s, {0, 1, 2, 3, 4});
        files->hold = true;
        QCoro::Task<void> flushing = s->flush();
        // The changes below must come after the write has taken its data, so the test waits until
        // the disk thread is stopped.
        ASSERT_TRUE(waitFor([&] { return files->holding.load(); }, 3000));
        s->relay.add(kB, sealedLike(kB, 9, 20000), "10.0.0.2", false);
        s->relay.add(kB, sealedLike(kB, 10, 20000), "10.0.0.2", false);
        // Entry 6 is part of the data already being handled, whereas 9 is added and removed before
        // it ever reaches the disk.
        dropNumbers(*s, {6, 9});
        files->hold = false;
        run(std::move(flushing));
        const auto calls = files->relayCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, rewrite ? "write" : "append");
        // The append keeps 0 to 8 and the rewrite 5 to 8. Both then gain 10 and lose 6, and 9
        // leaves nothing behind.
        const std::vector<int> expected = rewrite ? std::vector<int> {5, 7, 8, 10} : std::vector<int> {0, 1, 2, 3, 4, 5, 7, 8, 10};
        EXPECT_EQ(numbersIn(run(s->relay.readAll(kB))), expected);
        run(s->flush());
        // Before this flush the late changes come from memory, after it from the file, and the
        // answer must be the same.
        EXPECT_EQ(numbersIn(run(s->relay.readAll(kB))), expected);
        run(s->close());
        ChatStore again(d.path());
        run(again.load());
        EXPECT_EQ(numbersIn(run(again.relay.readAll(kB))), expected);
    }
}

TEST_F(RelayFiles, ATornAppendIsRetriedAsAWholeFile)
{
    auto s = open(disk);
    for (int i = 0; i < 3; ++i) s->relay.add(kB, sealedLike(kB, i), "10.0.0.2", true);
    run(s->flush());
    disk->tearAppends = true;
    s->relay.add(kB, sealedLike(kB, 3), "10.0.0.2", true);
    s->relay.add(kB, sealedLike(kB, 4), "10.0.0.2", true);
    run(s->flush());
    // A value of zero or more means that a retry is waiting.
    EXPECT_GE(s->pendingRetryMs(), 0);
    EXPECT_EQ(held(*s), (std::vector<int> {0, 1, 2, 3, 4})); // still there, from memory
    disk->tearAppends = false;
    disk->relayCalls();
    run(s->fireRetryNow());
    const auto calls = disk->relayCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Appending again would put new lines behind the torn bytes. Writing the whole file replaces
    // them and takes in both waiting entries.
    EXPECT_EQ(calls[0].kind, "write");
    EXPECT_EQ(held(*s), (std::vector<int> {0, 1, 2, 3, 4}));
    run(s->close());
    EXPECT_EQ(held(*open()), (std::vector<int> {0, 1, 2, 3, 4}));
}

TEST_F(RelayFiles, ALastLineCutOffByACrashIsSkipped)
{
    QByteArray lines;
    for (int i = 0; i < 3; ++i) lines += RelayStore::line(sealedLike(kB, i), "10.0.0.2", true);
    const QByteArray cut = RelayStore::line(sealedLike(kB, 3), "10.0.0.2", true);
    // The fourth line stops half-way and has no line end, so a plain append would be glued to it
    // and lost with it.
    writeFile(log(), lines + cut.left(cut.size() / 2));
    auto s = open();
    EXPECT_EQ(held(*s), (std::vector<int> {0, 1, 2}));
    // What follows never runs into the cut line.
    s->relay.add(kB, sealedLike(kB, 4), "10.0.0.2", true);
    run(s->close());
    EXPECT_EQ(held(*open()), (std::vector<int> {0, 1, 2, 4}));
}

TEST_F(RelayFiles, QueuesFromTheOlderFormatAreConverted)
{
    Json old = Json::array({sealedLike(kB, 0), sealedLike(kB, 1)});
    // The older format keeps a queue as one JSON array. The empty one for kA must disappear
    // without leaving a queue behind.
    writeFile(path("relay/" + kB + ".json"), encodeJson(old));
    writeFile(path("relay/" + kA + ".json"), "[]");
    auto s = open();
    EXPECT_FALSE(QFileInfo::exists(path("relay/" + kB + ".json")));
    EXPECT_FALSE(QFileInfo::exists(path("relay/" + kA + ".json")));
    // The conversion happens during loading, before anything asks for the queue or flushes.
    EXPECT_TRUE(QFileInfo::exists(log()));
    EXPECT_FALSE(s->relay.contains(kA));
    const std::vector<Json> held = run(s->relay.readAll(kB));
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0], sealedLike(kB, 0));
    EXPECT_EQ(held[1], sealedLike(kB, 1));
    EXPECT_EQ(s->relay.find(kB)->front().from, kA);
    run(s->close());
    // This load finds only the new file and shows that the converted lines can be read by
    // themselves.
    EXPECT_EQ(numbersIn(run(open()->relay.readAll(kB))), (std::vector<int> {0, 1}));
}

} // namespace
