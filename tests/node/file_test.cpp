// Files between nodes: names, whole transfers, resuming, and what a receiver refuses.
#include "crypto/crypto.h"
#include "node_fixture.h"
#include "node_test_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

using namespace palvero;
using namespace palvero::test;

namespace {

// Random content makes a lost, repeated or shifted chunk show up when the bytes are compared; a
// constant fill would hide it.
QByteArray randomBytes(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) b[i] = char(QRandomGenerator::global()->bounded(256));
    return b;
}

QString hexSha(const QByteArray &b) { return QString::fromLatin1(crypto::sha256(b).toHex()); }

TEST(FileNames, SafeNames)
{
    struct Case {
        QString in, out;
    };
    const std::vector<Case> cases {
        {"../../x/report.pdf", "report.pdf"},
        {"..\\..\\x\\report.pdf", "report.pdf"},
        {"CON.txt", "_CON.txt"},
        {"lpt1", "_lpt1"},
        {"com1.txt. .", "_com1.txt"},
        {".bashrc", "_.bashrc"},
        {"a?b", "a_b"},
        {"a<b>c:d\"e|f*g", "a_b_c_d_e_f_g"},
        {QString("x\u0001y\ty"), "x_y_y"},
        {"  tên file.docx  ", "tên file.docx"},
        {"report. . .", "report"},
        {"", "file"},
        {"..", "file"},
        {"/", "file"},
        {". .", "_"},
        {QString("bad") + QChar(0xD800) + "x", "bad_x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(safeFileName(c.in), c.out);
    }
    // Long names keep their end (the extension), and fit Linux's 255 bytes with room to number them.
    const QString longAscii = QString(10000, 'a') + ".pdf";
    const QString a = safeFileName(longAscii);
    EXPECT_EQ(a.size(), 200);
    EXPECT_TRUE(a.endsWith("aaa.pdf"));
    QString emoji;
    for (int i = 0; i < 150; ++i) emoji += QString::fromUtf8("😀");
    const QString e = safeFileName(emoji + ".png");
    EXPECT_LE(e.toUtf8().size(), kMaxNameBytes);
    EXPECT_FALSE(e.front().isLowSurrogate());
    EXPECT_TRUE(e.endsWith("😀.png"));
    // A cut that leaves a leading dot or a reserved word is still made safe.
    EXPECT_EQ(safeFileName(QString(300, 'x') + "." + QString(199, 'y')), "_." + QString(199, 'y'));
    EXPECT_EQ(safeFileName(QString(300, 'x') + "/con.txt"), "_con.txt");
}

TEST(FileNames, ReserveNumbersTakenNames)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    QDir().mkpath(n.node->downloadDir());
    auto &files = NodeTestAccess::files(*n.node);
    const QDir dl(n.node->downloadDir());
    EXPECT_EQ(files._reserveName("report.pdf"), dl.filePath("report.pdf"));
    EXPECT_EQ(files._reserveName("report.pdf"), dl.filePath("report (1).pdf"));
    EXPECT_EQ(files._reserveName("report.pdf"), dl.filePath("report (2).pdf"));
    EXPECT_EQ(files._reserveName("README"), dl.filePath("README"));
    EXPECT_EQ(files._reserveName("README"), dl.filePath("README (1)"));
    EXPECT_THROW(files._reserveName(QString(300, 'z') + ".txt"), FileError); // not "exists": no numbering
}

// Two connected nodes for whole transfers, with A as the sender. The port is declared before the
// nodes because both are initialised from it.
struct Pair {
    quint16 off = privateDiscoveryPort();
    NodeBox a {"A", off, false}, b {"B", off, false};
    Pair()
    {
        run(b.node->connectTo("127.0.0.1", a.node->port()));
        EXPECT_TRUE(waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->connected(); }));
    }
    // Sends `bytes` as `name` from A, accepts on B, and answers B's saved path.
    QString transfer(const QString &name, const QByteArray &bytes, int ms = 20000)
    {
        const QString src = writeFile(QDir(a.dir.path()).filePath("src/" + name), bytes);
        const ChatItem sent = run(a.node->sendFile(b.id(), src));
        // B can accept only what it has been offered, and the offer travels on its own after
        // sendFile returns.
        EXPECT_TRUE(waitFor([&] { return stateIs(*b.node, a.id(), sent.id, FileState::offered); }));
        run(b.node->acceptFile(a.id(), sent.id));
        // The sender turns done when the receiver has confirmed the file, so B's item can be read
        // next without another wait. A missing item, state or path gives an empty result, which
        // callers can assert on.
        EXPECT_TRUE(waitFor([&] { return stateIs(*a.node, b.id(), sent.id, FileState::done); }, ms));
        const FileInfo *got = fileOf(*b.node, a.id(), sent.id);
        if (!got || got->state != FileState::done || !got->path) return {};
        return *got->path;
    }
};

TEST(FileTransfer, SizesArriveByteIdenticalUnderCollisionFreeNames)
{
    Pair p;
    // The sizes lie around a chunk of 65536 bytes: none, one byte, one less than a chunk, exactly
    // a chunk and one more. The last is 80 full chunks and a tail of 3 bytes.
    for (qsizetype size : {0, 1, 65535, 65536, 65537, 5 * 1024 * 1024 + 3}) {
        SCOPED_TRACE(size);
        const QByteArray bytes = randomBytes(size);
        const QString saved = p.transfer(QString("f%1.bin").arg(size), bytes);
        ASSERT_FALSE(saved.isEmpty());
        EXPECT_EQ(readFile(saved), bytes);
    }
    // The same name with different contents: the second file must get a number, and the first must
    // keep its own bytes.
    const QString first = p.transfer("report.pdf", "một");
    const QString second = p.transfer("report.pdf", "hai");
    EXPECT_EQ(QFileInfo(first).fileName(), "report.pdf");
    EXPECT_EQ(QFileInfo(second).fileName(), "report (1).pdf");
    EXPECT_EQ(readFile(first), "một");
    EXPECT_EQ(readFile(second), "hai");
    // No partial files are left behind.
    EXPECT_TRUE(QDir(p.b.node->downloadDir()).entryList({"*.part"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST(FileTransfer, DeclineAndCancelReachTheOtherSide)
{
    Pair p;
    const QString src = writeFile(QDir(p.a.dir.path()).filePath("x.txt"), "nội dung");
    const ChatItem declined = run(p.a.node->sendFile(p.b.id(), src));
    ASSERT_TRUE(waitFor([&] { return stateIs(*p.b.node, p.a.id(), declined.id, FileState::offered); }));
    run(p.b.node->declineFile(p.a.id(), declined.id));
    EXPECT_TRUE(waitFor([&] { return stateIs(*p.a.node, p.b.id(), declined.id, FileState::declined); }));

    const ChatItem cancelled = run(p.a.node->sendFile(p.b.id(), src));
    ASSERT_TRUE(waitFor([&] { return stateIs(*p.b.node, p.a.id(), cancelled.id, FileState::offered); }));
    run(p.a.node->cancelTransfer(p.b.id(), cancelled.id));
    // No wait here, as the node's own item has changed by the time cancelTransfer finishes. B
    // hears of it by message, so its state is polled.
    EXPECT_TRUE(stateIs(*p.a.node, p.b.id(), cancelled.id, FileState::failed));
    EXPECT_TRUE(waitFor([&] { return stateIs(*p.b.node, p.a.id(), cancelled.id, FileState::failed); }));
    // A retry after a cancel is a fresh attempt and goes through.
    run(p.a.node->retry(p.b.id(), cancelled.id));
    ASSERT_TRUE(waitFor([&] { return stateIs(*p.b.node, p.a.id(), cancelled.id, FileState::offered); }));
    run(p.b.node->acceptFile(p.a.id(), cancelled.id));
    EXPECT_TRUE(waitFor([&] { return stateIs(*p.a.node, p.b.id(), cancelled.id, FileState::done); }));

    // A file that disappeared fails at its offer; one that cannot be read makes no item.
    QFile::remove(src);
    EXPECT_THROW(run(p.a.node->sendFile(p.b.id(), src)), FileError);
}

// Checks the state together with who cancelled, so a file that failed for another reason does not
// pass as cancelled.
bool cancelledBy(ChatNode &n, const QString &conv, const QString &id, Canceller by)
{
    const FileInfo *f = fileOf(n, conv, id);
    return f && f->state == FileState::failed && f->cancelledBy == by;
}

// A cancel by either side ends the file on both at once and says who chose it; whatever the
// user does next starts at once, never waiting for the receiver's stall timer.
TEST(FileTransfer, ACancelEndsCleanlyOnBothSidesAndWhatFollowsStartsAtOnce)
{
    constexpr int kAtOnce = 5000; // far below the 90 s a waiting receiver takes to give up
    Pair p;
    const QByteArray bytes = randomBytes(58);
    const QString src = writeFile(QDir(p.a.dir.path()).filePath("58.bin"), bytes);

    // The sender cancels. A stale "Nhận tiếp" on the receiver is answered with the cancel again.
    const ChatItem item = run(p.a.node->sendFile(p.b.id(), src));
    ASSERT_TRUE(waitFor([&] { return stateIs(*p.b.node, p.a.id(), item.id, FileState::offered); }));
    run(p.a.node->cancelTransfer(p.b.id(), item.id));
    EXPECT_TRUE(cancelledBy(*p.a.node, p.b.id(), item.id, Canceller::me));
    EXPECT_TRUE(waitFor([&] { return cancelledBy(*p.b.node, p.a.id(), item.id, Canceller::peer); }, kAtOnce));
    run(p.b.node->acceptFile(p.a.id(), item.id));
    EXPECT_TRUE(waitFor([&] { return cancelledBy(*p.b.node, p.a.id(), item.id, Canceller::peer); }, kAtOnce));
    EXPECT_EQ(NodeTestAccess::files(*p.b.node).incoming(item.id), nullptr);
    // "Gửi lại" reaches the receiver as a new offer at once, and goes through.
    run(p.a.node->retry(p.b.id(), item.id));
    ASSERT_TRUE(waitFor([&] { return stateIs(*p.b.node, p.a.id(), item.id, FileState::offered); }, kAtOnce));
    EXPECT_EQ(fileOf(*p.b.node, p.a.id(), item.id)->cancelledBy, Canceller::none);
    run(p.b.node->acceptFile(p.a.id(), item.id));
    ASSERT_TRUE(waitFor([&] { return stateIs(*p.a.node, p.b.id(), item.id, FileState::done); }, kAtOnce));
    EXPECT_EQ(readFile(*fileOf(*p.b.node, p.a.id(), item.id)->path), bytes);

    // The receiver cancels while the data streams: its partial data goes, the sender reads who
    // stopped it, and "Nhận lại" fetches the whole file again from the start.
    const QByteArray big = randomBytes(3 * 1024 * 1024);
    const QString bigSrc = writeFile(QDir(p.a.dir.path()).filePath("big.bin"), big);
    const ChatItem second = run(p.a.node->sendFile(p.b.id(), bigSrc));
    ASSERT_TRUE(waitFor([&] { return stateIs(*p.b.node, p.a.id(), second.id, FileState::offered); }));
    run(p.b.node->acceptFile(p.a.id(), second.id));
    run(p.b.node->cancelTransfer(p.a.id(), second.id));
    EXPECT_TRUE(cancelledBy(*p.b.node, p.a.id(), second.id, Canceller::me));
    EXPECT_FALSE(QFileInfo::exists(NodeTestAccess::files(*p.b.node)._partFile(second.id)));
    EXPECT_TRUE(waitFor([&] { return cancelledBy(*p.a.node, p.b.id(), second.id, Canceller::peer); }, kAtOnce));
    run(p.b.node->acceptFile(p.a.id(), second.id));
    ASSERT_TRUE(waitFor([&] { return stateIs(*p.a.node, p.b.id(), second.id, FileState::done); }, kAtOnce));
    EXPECT_EQ(readFile(*fileOf(*p.b.node, p.a.id(), second.id)->path), big);
}

// A hand-driven sender, so the test decides where the data stops.
struct Offer {
    QString fid = uuid();
    QByteArray bytes;
    // The offered size is taken from `bytes`, so those have to be filled in before this is called.
    Json offer(const QString &name = "bao-cao.pdf") const
    {
        return {{"t", "file-offer"}, {"fid", fid.toStdString()}, {"ts", clock::nowMs()}, {"name", name.toStdString()},
                {"size", bytes.size()}};
    }
    // Chunks of `bytes` in [from, to).
    void sendRange(TestPeer &x, qint64 from, qint64 to) const
    {
        // The last piece may be short. From 4 * 65536 to 10 * 65536 + 123 this sends six full
        // chunks and one of 123 bytes.
        for (qint64 at = from; at < to; at += 65536) {
            const QByteArray piece = bytes.mid(at, std::min<qint64>(65536, to - at));
            // A chunk is not JSON: it is the 36 characters of the file id followed by the raw
            // data, so it goes straight to the channel with its own kind.
            run(x.ours->_send(SecureChannel::kindChunk, fid.toLatin1() + piece));
        }
    }
    void start(TestPeer &x, qint64 from) const { x.send({{"t", "file-start"}, {"fid", fid.toStdString()}, {"from", from}}); }
    void end(TestPeer &x, const QString &sha) const
    {
        x.send({{"t", "file-end"}, {"fid", fid.toStdString()}, {"sha256", sha.toStdString()}});
    }
};

// Messages of other types are read and dropped on the way, so waiting for a later one loses those
// before it. Ask for types in the order in which they are sent. `ms` is the limit for the whole
// search, not for each message.
std::optional<Json> nextOfType(TestPeer &x, const char *type, int ms = 2000)
{
    const qint64 until = clock::nowMs() + ms;
    while (clock::nowMs() < until) {
        const auto m = x.receive(int(until - clock::nowMs()));
        if (m && (*m)["t"] == type) return m;
    }
    return std::nullopt;
}

TEST(FileReceive, ResumesFromThePartialFileAndVerifiesTheWhole)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    const Identity sender = Identity::generate("Gửi");
    Offer o;
    o.bytes = randomBytes(10 * 65536 + 123);
    const qint64 cut = 4 * 65536;
    {
        TestPeer x(*n.node, false, sender);
        x.send(o.offer());
        ASSERT_TRUE(waitFor([&] { return stateIs(*n.node, sender.id(), o.fid, FileState::offered); }));
        run(n.node->acceptFile(sender.id(), o.fid));
        const auto accept = nextOfType(x, "file-accept");
        ASSERT_TRUE(accept);
        EXPECT_EQ((*accept)["from"], 0);
        o.start(x, 0);
        o.sendRange(x, 0, cut);
        ASSERT_TRUE(waitFor([&] { return fileOf(*n.node, sender.id(), o.fid)->transferred == cut; }));
        x.ours->close();
        x.theirs->close(); // the link drops
        ASSERT_TRUE(waitFor([&] { return stateIs(*n.node, sender.id(), o.fid, FileState::failed); }));
    }
    const QString part = NodeTestAccess::files(*n.node)._partFile(o.fid);
    ASSERT_EQ(QFileInfo(part).size(), cut); // kept for resuming
    // The sender is back: the download continues by itself from the partial file's length.
    TestPeer x(*n.node, false, sender);
    const auto accept = nextOfType(x, "file-accept");
    ASSERT_TRUE(accept);
    EXPECT_EQ((*accept)["from"], cut);
    o.start(x, cut);
    o.sendRange(x, cut, o.bytes.size());
    o.end(x, hexSha(o.bytes));
    const auto done = nextOfType(x, "file-done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], true);
    {
        // When the sender hears it arrived, the disk already says so: killed now, this side
        // still has the file the sender counts as delivered.
        ChatStore onDisk(n.dir.path());
        run(onDisk.load());
        const ChatList *list = onDisk.chats.find(sender.id());
        ASSERT_TRUE(list);
        const auto it = std::find_if(list->begin(), list->end(), [&](const ChatItem &i) { return i.id == o.fid; });
        ASSERT_NE(it, list->end());
        ASSERT_TRUE(it->file);
        EXPECT_EQ(it->file->state, FileState::done);
        EXPECT_TRUE(it->file->path.has_value());
    }
    const FileInfo *f = fileOf(*n.node, sender.id(), o.fid);
    ASSERT_EQ(f->state, FileState::done);
    EXPECT_EQ(QFileInfo(*f->path).fileName(), "bao-cao.pdf");
    EXPECT_EQ(readFile(*f->path), o.bytes);
    EXPECT_FALSE(QFile::exists(part));
}

TEST(FileReceive, WhatFailsATransfer)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    const auto accepted = [&](const Offer &o) {
        x.send(o.offer());
        EXPECT_TRUE(waitFor([&] { return stateIs(*n.node, x.id(), o.fid, FileState::offered); }));
        run(n.node->acceptFile(x.id(), o.fid));
        return nextOfType(x, "file-accept");
    };
    const QString dl = n.node->downloadDir();

    // A wrong digest: nothing saved, the partial data gone, the next attempt from 0.
    Offer bad;
    bad.bytes = randomBytes(3 * 65536);
    ASSERT_TRUE(accepted(bad));
    bad.start(x, 0);
    bad.sendRange(x, 0, bad.bytes.size());
    bad.end(x, hexSha("something else"));
    const auto notOk = nextOfType(x, "file-done");
    ASSERT_TRUE(notOk);
    EXPECT_EQ((*notOk)["ok"], false);
    EXPECT_TRUE(stateIs(*n.node, x.id(), bad.fid, FileState::failed));
    EXPECT_FALSE(QFile::exists(NodeTestAccess::files(*n.node)._partFile(bad.fid)));
    run(n.node->acceptFile(x.id(), bad.fid));
    const auto again = nextOfType(x, "file-accept");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["from"], 0);

    // More data than offered: failed, and the sender is told.
    Offer over;
    over.bytes = randomBytes(1000);
    ASSERT_TRUE(accepted(over));
    over.start(x, 0);
    run(x.ours->_send(SecureChannel::kindChunk, over.fid.toLatin1() + randomBytes(1001)));
    const auto cancel = nextOfType(x, "file-cancel");
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["fid"], over.fid.toStdString());
    EXPECT_TRUE(stateIs(*n.node, x.id(), over.fid, FileState::failed));

    // A partial file as long as the offered size is not resumed from.
    Offer full;
    full.bytes = randomBytes(5000);
    writeFile(NodeTestAccess::files(*n.node)._partFile(full.fid), randomBytes(5000));
    const auto fromZero = accepted(full);
    ASSERT_TRUE(fromZero);
    EXPECT_EQ((*fromZero)["from"], 0);
    EXPECT_EQ(QFileInfo(NodeTestAccess::files(*n.node)._partFile(full.fid)).size(), 0);

    // No data for more than 90 seconds: failed, the sender told, the partial data kept.
    Offer slow;
    slow.bytes = randomBytes(200000);
    ASSERT_TRUE(accepted(slow));
    slow.start(x, 0);
    slow.sendRange(x, 0, 65536);
    ASSERT_TRUE(waitFor([&] { return fileOf(*n.node, x.id(), slow.fid)->transferred == 65536; }));
    const qint64 now = NodeTestAccess::files(*n.node).incoming(slow.fid)->lastActivity;
    clock::setSource([now] { return now + FileTransfers::kStallMs; });
    NodeTestAccess::files(*n.node)._failStalledTransfers();
    EXPECT_TRUE(stateIs(*n.node, x.id(), slow.fid, FileState::transferring)); // exactly 90 s is not yet
    clock::setSource([now] { return now + FileTransfers::kStallMs + 1; });
    NodeTestAccess::files(*n.node)._failStalledTransfers();
    clock::setSource({});
    EXPECT_TRUE(stateIs(*n.node, x.id(), slow.fid, FileState::failed));
    EXPECT_TRUE(nextOfType(x, "file-cancel"));
    EXPECT_EQ(QFileInfo(NodeTestAccess::files(*n.node)._partFile(slow.fid)).size(), 65536);
    EXPECT_FALSE(x.theirs->closed());
    (void)dl;
}

TEST(FileReceive, HostileOffersAndChunks)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    struct Case {
        const char *name;
        Json size;
        bool kept;
    };
    const std::vector<Case> cases {
        {"64 GiB exactly", FileTransfers::kMaxFileSize, true},
        {"one byte more", FileTransfers::kMaxFileSize + 1, false},
        {"negative", -1, false},
        {"not an integer", 1.5, false},
        {"a text", "100", false},
        {"zero", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString fid = uuid();
        // The offer has no "ts" and two rows are still kept, so the time is not a required field.
        x.send({{"t", "file-offer"}, {"fid", fid.toStdString()}, {"name", "../../x"}, {"size", c.size}});
        // The node answers in order, so the pong shows that the offer before it has been handled.
        // Without it, a missing item could mean only that the offer was still on its way.
        x.send({{"t", "ping"}});
        ASSERT_TRUE(nextOfType(x, "pong"));
        const FileInfo *f = fileOf(*n.node, x.id(), fid);
        EXPECT_EQ(bool(f), c.kept);
        if (f) EXPECT_EQ(f->name, "x");
    }
    // Bad ids, a chunk for nothing: no item, no file, the channel stays.
    x.send({{"t", "file-offer"}, {"fid", "../../etc"}, {"name", "x"}, {"size", 1}});
    run(x.ours->_send(SecureChannel::kindChunk, uuid().toLatin1() + "data"));
    // 36 dots have the length of an id but not its form, while the chunk before carries a proper
    // id that belongs to no transfer.
    run(x.ours->_send(SecureChannel::kindChunk, QByteArray(36, '.') + "data"));
    x.send({{"t", "file-start"}, {"fid", uuid().toStdString()}, {"from", 5}});
    x.send({{"t", "file-end"}, {"fid", uuid().toStdString()}, {"sha256", 7}});
    x.send({{"t", "ping"}});
    ASSERT_TRUE(nextOfType(x, "pong"));
    // The two items are the kept rows of the table, 64 GiB and zero; nothing after them added one.
    EXPECT_EQ(n.node->messages(x.id()).size(), 2);
    // The folder may not exist at all, since offers that nobody accepted have written nothing.
    EXPECT_TRUE(!QDir(n.node->downloadDir()).exists() || QDir(n.node->downloadDir()).isEmpty());
    EXPECT_FALSE(x.theirs->closed());
}

TEST(FileReceive, ANameThatCannotBeCreatedStillSavesTheData)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    Offer o;
    o.bytes = randomBytes(7000);
    x.send(o.offer());
    ASSERT_TRUE(waitFor([&] { return stateIs(*n.node, x.id(), o.fid, FileState::offered); }));
    // A name the folder refuses (as one written by another program could be).
    n.node->store().findForUpdate(x.id(), o.fid)->file->name = QString(300, 'z') + ".txt";
    run(n.node->acceptFile(x.id(), o.fid));
    ASSERT_TRUE(nextOfType(x, "file-accept"));
    o.start(x, 0);
    o.sendRange(x, 0, o.bytes.size());
    o.end(x, hexSha(o.bytes));
    const auto done = nextOfType(x, "file-done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], true);
    const FileInfo *f = fileOf(*n.node, x.id(), o.fid);
    ASSERT_EQ(f->state, FileState::done);
    EXPECT_EQ(QFileInfo(*f->path).fileName(), "file.txt");
    EXPECT_EQ(readFile(*f->path), o.bytes);
}

// A hand-driven receiver of a file the node sends.
struct Receiver {
    NodeBox n {"N", privateDiscoveryPort(), false};
    TestPeer x {*n.node};
    // 40 full chunks and 5 bytes, long enough for a second accept to reach the node while the
    // first stream is running.
    QByteArray bytes = randomBytes(40 * 65536 + 5);
    ChatItem item;
    Receiver()
    {
        x.pump();
        const QString src = writeFile(QDir(n.dir.path()).filePath("big.bin"), bytes);
        // The offer is already sent when the constructor returns, so a test takes the file-offer
        // first and then answers it.
        item = run(n.node->sendFile(x.id(), src));
    }
    void accept(qint64 from) { x.send({{"t", "file-accept"}, {"fid", item.id.toStdString()}, {"from", from}}); }
};

TEST(FileSend, ASecondAcceptRestartsTheStreamAtItsOffset)
{
    Receiver r;
    ASSERT_TRUE(nextOfType(r.x, "file-offer"));
    r.accept(0);
    ASSERT_TRUE(nextOfType(r.x, "file-start"));
    const qint64 resumeAt = 30 * 65536 + 17;
    r.accept(resumeAt);
    // The first stream gives way; the second sends from the offset and a digest of the whole file.
    std::optional<Json> start;
    while ((start = nextOfType(r.x, "file-start")) && (*start)["from"] != resumeAt) {
    }
    ASSERT_TRUE(start);
    const auto end = nextOfType(r.x, "file-end", 10000);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["sha256"], hexSha(r.bytes).toStdString());
    EXPECT_TRUE(NodeTestAccess::files(*r.n.node).incoming(r.item.id) == nullptr);
    EXPECT_TRUE(stateIs(*r.n.node, r.x.id(), r.item.id, FileState::transferring));
    // The receiver stops it and later asks again: the stream starts over.
    r.accept(0);
    ASSERT_TRUE(nextOfType(r.x, "file-start"));
    r.x.send({{"t", "file-cancel"}, {"fid", r.item.id.toStdString()}});
    ASSERT_TRUE(waitFor([&] { return stateIs(*r.n.node, r.x.id(), r.item.id, FileState::failed); }));
    r.accept(65536);
    std::optional<Json> restart;
    while ((restart = nextOfType(r.x, "file-start")) && (*restart)["from"] != 65536) {
    }
    ASSERT_TRUE(restart);
    ASSERT_TRUE(nextOfType(r.x, "file-end", 10000));
    // Lost before the receiver confirmed: failed, so a retry can offer it again.
    r.x.ours->close();
    r.x.theirs->close();
    EXPECT_TRUE(waitFor([&] { return stateIs(*r.n.node, r.x.id(), r.item.id, FileState::failed); }));
}

TEST(FileSend, ZeroBytesAndAnAcceptForWhatIsNotOffered)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    x.pump();
    const ChatItem empty = run(n.node->sendFile(x.id(), writeFile(QDir(n.dir.path()).filePath("empty"), {})));
    ASSERT_TRUE(nextOfType(x, "file-offer"));
    x.send({{"t", "file-accept"}, {"fid", empty.id.toStdString()}, {"from", 0}});
    // An empty file goes through the same steps with no chunk between start and end, and its
    // digest is that of empty input.
    ASSERT_TRUE(nextOfType(x, "file-start"));
    const auto end = nextOfType(x, "file-end");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["sha256"], hexSha({}).toStdString());
    x.send({{"t", "file-done"}, {"fid", empty.id.toStdString()}, {"ok", true}});
    EXPECT_TRUE(waitFor([&] { return stateIs(*n.node, x.id(), empty.id, FileState::done); }));
    // An accept for an unknown or finished file is answered with a cancel.
    for (const QString &fid : {uuid(), empty.id}) {
        // The first id was never offered and the second has just finished. The cancel repeats the
        // id, so a receiver waiting for either file learns that no data will come.
        x.send({{"t", "file-accept"}, {"fid", fid.toStdString()}, {"from", 0}});
        const auto cancel = nextOfType(x, "file-cancel");
        ASSERT_TRUE(cancel);
        EXPECT_EQ((*cancel)["fid"], fid.toStdString());
    }
}

TEST(FileReceive, OnlyOurOldPartialFilesArePrunedAtStart)
{
    const quint16 off = privateDiscoveryPort();
    NodeBox n("N", off, false);
    const QDir dl(n.node->downloadDir());
    QDir().mkpath(dl.path());
    // Eight days against the six of the younger file puts the age limit somewhere between the two.
    const QDateTime old = QDateTime::currentDateTime().addDays(-8);
    const auto make = [&](const QString &name, const QDateTime &when) {
        const QString path = writeFile(dl.filePath(name), "x");
        QFile f(path);
        f.open(QIODevice::ReadWrite);
        // The file has just been written, so its modification time has to be set back by hand, and
        // QFile needs it open for that.
        f.setFileTime(when, QFileDevice::FileModificationTime);
        return path;
    };
    // The others each differ from this one in a single respect: the age, the form of the name, or
    // its upper case. If one of them disappears, it is clear which condition was lost.
    const QString ours = make("." + QString(32, 'a') + ".part", old);
    const QString young = make("." + QString(32, 'b') + ".part", QDateTime::currentDateTime().addDays(-6));
    const QString theirs = make("movie.part", old);
    const QString upper = make("." + QString(32, 'A') + ".part", old);
    // Pruning happens when a node starts, so nothing is removed until this restart.
    n.restart();
    EXPECT_FALSE(QFile::exists(ours));
    EXPECT_TRUE(QFile::exists(young));
    EXPECT_TRUE(QFile::exists(theirs));
    EXPECT_TRUE(QFile::exists(upper));
}

} // namespace
