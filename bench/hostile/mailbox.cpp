// The relay mailbox under a flood: 4,000 sealed puts of 32 KiB from throwaway identities for 64
// made-up recipients, from eight source addresses, then two colleagues putting into queues that
// are already full. The holder's disk and resident growth, and what it writes per byte put.
#include "counting_disk.h"
#include "crypto/sealed.h"
#include "hostile/hostile_bench.h"
#include "loopback_node.h"
#include "node/chat_node.h"
#include "raw_tcp.h"
#include "wire/secure_channel.h"
#include "store/store.h"
#include "node/relay_mailbox.h"

#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QUuid>
#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <malloc.h>
#include <unistd.h>

using namespace palvero;
using namespace palvero::bench;

namespace {

// Taken from default-constructed options rather than written out, so the disk goal in the verdict
// follows the default when it changes.
const qint64 kBudget = ChatNode::Options().relayBudgetBytes;

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }


// The holder (`_mailbox_node <folder> <colleague ids...>`), with the default budget. On "stats"
// it prints what its store has written and what its mailbox holds.
int serveHolder()
{
    // One counter with two owners: the store writes through it and the callback below reads its
    // total, so the figure covers what the store sends to disk, including data later rewritten or
    // dropped.
    auto disk = std::make_shared<test::CountingDisk>();
    return serveNode(disk, [disk](const QByteArray &line, ChatNode &node) {
        // malloc_trim returns free heap pages to the system, so the drop between the two figures
        // is memory the allocator was keeping, not memory the mailbox still uses.
        if (line == "trim") {
            const long before = statusKb("VmRSS");
            malloc_trim(0);
            std::printf("trimmed %ld %ld\n", before, statusKb("VmRSS"));
            std::fflush(stdout);
        }
        if (line == "stats") {
            const RelayStore &box = node.store().relay;
            qint64 entries = 0;
            for (const QString &to : box.keys()) entries += qint64(box.find(to)->size());
            // The order of these six numbers is a contract with Holder::stats(), which picks them
            // by position after the word "stats".
            std::printf("stats %lld %lld %lld %lld %lld %zu\n", (long long)disk->written.load(), (long long)box.liveBytes(),
                        (long long)box.deadBytes(), (long long)box.strangerBytes(), (long long)entries, box.size());
            // Standard output is a pipe here and therefore fully buffered; without the flush the
            // line would stay in this process while the parent waits for it.
            std::fflush(stdout);
        }
    });
}
const RegisterAttack serve("_mailbox_node", &serveHolder);

struct Holder : NodeProcess {
    QString folder;
    Holder(const QString &dir, const QStringList &colleagues) : NodeProcess(dir, colleagues, "_mailbox_node"), folder(dir) {}
    // The kernel's own high-water mark, which also catches peaks that fall between two samples of
    // the resident size.
    long peakKb() const { return statusKb("VmHWM", process.processId()); }
    qint64 diskBytes() const
    {
        qint64 n = 0;
        // Sizes are read from the folder itself, not from the mailbox's own accounting, and
        // subfolders are not entered.
        for (QDirIterator it(folder + "/relay", QDir::Files); it.hasNext();) n += it.nextFileInfo().size();
        return n;
    }
    struct Stats {
        qint64 written = 0, live = 0, dead = 0, strangers = 0, entries = 0, recipients = 0;
    };
    Stats stats()
    {
        // Lines read earlier are dropped first, so that the reply to a previous request is not
        // taken for this one.
        lines.clear();
        process.write("stats\n");
        const QStringList f = waitLine("stats ", 10000).split(' ');
        // Splitting "stats 10 8 1 5 2 1" gives seven fields: the word at index 0, then written 10,
        // live 8, dead 1, strangers 5, entries 2, recipients 1. A shorter reply, as after a
        // timeout, yields all zeros.
        if (f.size() < 7) return {};
        return {f[1].toLongLong(), f[2].toLongLong(), f[3].toLongLong(), f[4].toLongLong(), f[5].toLongLong(), f[6].toLongLong()};
    }
};

// One channel to the holder, from a chosen 127.x address; keeps the holder's answers.
struct Link {
    // Stays null when the connection or the handshake fails; callers check it before the first
    // put.
    std::shared_ptr<SecureChannel> channel;
    // Shared with the reading coroutine, which may still be suspended when the Link is gone.
    std::shared_ptr<std::deque<Json>> inbox = std::make_shared<std::deque<Json>>();
    int held = 0, sent = 0;
    qint64 bytesSent = 0;

    Link(const Holder &h, const Identity &as, const char *from)
    {
        try {
            const int fd = test::rawConnect(h.port, from);
            if (fd < 0) return;
            auto transport = std::make_shared<SocketTransport>(fd);
            channel = run(SecureChannel::handshake(transport, as, std::nullopt, true, h.id), 5000);
        } catch (...) {
            return;
        }
        // The channel and inbox are passed as parameters, not captured: a coroutine keeps its
        // parameters in its own frame, while captures would die with this temporary lambda at the
        // end of the statement. Reading ends when next() yields nothing or throws.
        [](std::shared_ptr<SecureChannel> ch, std::shared_ptr<std::deque<Json>> box) -> QCoro::Task<void> {
            try {
                while (auto m = co_await ch->next())
                    if (m->isJson()) box->push_back(*m->json);
            } catch (...) {
            }
        }(channel, inbox);
    }
    ~Link()
    {
        if (channel) channel->close();
    }
    // Does not wait for the holder's answer; that lands in the inbox and is counted in settle(). A
    // send that throws adds to neither `sent` nor `bytesSent`.
    void put(const Json &sealed)
    {
        const Json m {{"t", "relay-put"}, {"env", sealed}};
        try {
            run(channel->sendJson(m), 10000);
            ++sent;
            bytesSent += encodeJson(sealed).size();
        } catch (...) {
        }
    }
    // Waits until the holder has dealt with everything sent so far.
    void settle()
    {
        // The ping goes out behind the puts on the same channel, and the node handles a channel's
        // messages in order, so its pong marks the point where the puts before it have been
        // answered.
        try {
            run(channel->sendJson(Json {{"t", "ping"}}), 10000);
        } catch (...) {
            return;
        }
        bool pong = false;
        QElapsedTimer t;
        t.start();
        while (!pong && t.elapsed() < 60000) {
            // Turning the loop lets the reading coroutine fill the inbox; without it no pong would
            // ever arrive. `held` grows here alone, so read it after settle(). After 60 s the wait
            // ends with what has been counted so far.
            PeerProcess::pause(5);
            while (!inbox->empty()) {
                const Json m = inbox->front();
                inbox->pop_front();
                if (m["t"] == "pong") pong = true;
                if (m["t"] == "relay-ok") ++held;
            }
        }
    }
};

// A payload that seals to `ctChars` characters of ciphertext.
Json sealedOfSize(const Identity &from, const QString &to, const QByteArray &mailbox, qsizetype ctChars)
{
    const QString id = newId();
    Json payload {{"id", id.toStdString()}, {"ts", QDateTime::currentMSecsSinceEpoch()}, {"text", ""}};
    const qsizetype empty = SealedMessage::ciphertextChars(payload);
    // Four characters of ciphertext carry three bytes. With 2000 wanted and, say, 200 for the
    // empty payload, the first guess is 1500 - 150 = 1350 letters. The loop then only shortens the
    // text until it fits; a guess of zero or less leaves it empty.
    qsizetype text = (ctChars / 4) * 3 - (empty / 4) * 3;
    while (text > 0) {
        payload["text"] = std::string(size_t(text), 'x');
        if (SealedMessage::ciphertextChars(payload) <= ctChars) break;
        --text;
    }
    return SealedMessage::seal(from, id, payload, to, mailbox);
}

double mb(qint64 bytes) { return double(bytes) / (1 << 20); }

// Measures a baseline, floods as strangers, takes a snapshot, fills two colleagues' queues, then
// judges disk, memory and write volume together. The return value is the verdict: 0 when all goals
// are met.
int attack()
{
    // Declared before the holder, so the node process has ended before its folder is removed.
    QTemporaryDir dir;
    const Identity colleagues[] = {Identity::generate("Chị Lan"), Identity::generate("Anh Tú")};
    // Nobody connects as these two, so mail put for them is not collected during the run.
    const Identity away[] = {Identity::generate("Anh Minh"), Identity::generate("Chị Hà")};
    Holder h(dir.path(), {colleagues[0].id(), colleagues[1].id()});
    if (!h.port) return 1;
    PeerProcess::pause(500);
    const long baseKb = h.residentKb();
    qint64 maxDisk = 0;
    long maxKb = baseKb;
    const auto sample = [&] {
        maxDisk = std::max(maxDisk, h.diskBytes());
        maxKb = std::max(maxKb, h.residentKb());
    };

    // Strangers: 4,000 puts of 32 KiB for made-up recipients, 500 from each of eight addresses;
    // a colleague leaves a message every 500 of them.
    constexpr int kPuts = 4000, kAddresses = 8;
    Link honest(h, colleagues[0], "127.0.0.1");
    if (!honest.channel) return 1;
    int strangerSent = 0, strangerHeld = 0;
    qint64 strangerBytes = 0;
    QElapsedTimer clock;
    clock.start();
    std::vector<Identity> madeUp;
    for (int i = 0; i < 64; ++i) madeUp.push_back(Identity::generate("?"));
    for (int a = 0; a < kAddresses; ++a) {
        const QByteArray from = QString("127.0.0.%1").arg(2 + a).toLatin1();
        Link link(h, Identity::generate("?"), from.constData());
        if (!link.channel) return 1;
        for (int i = 0; i < kPuts / kAddresses; ++i) {
            // 500 puts over 64 recipients give the first 52 eight each and the other 12 seven.
            // Every address starts again at the first, so the totals are 64 and 56.
            const Identity &to = madeUp[size_t(i) % madeUp.size()];
            link.put(sealedOfSize(Identity::generate("?"), to.id(), to.mailboxPublicKey(), SealedMessage::kMaxCiphertextChars));
            if (i % 100 == 99) sample();
        }
        // Once per address, eight in all, which is why the verdict compares honest.held with
        // kAddresses.
        honest.put(sealedOfSize(colleagues[0], away[0].id(), away[0].mailboxPublicKey(), 2000));
        link.settle();
        sample();
        strangerSent += link.sent;
        strangerHeld += link.held;
        strangerBytes += link.bytesSent;
    }
    honest.settle();
    const double floodSeconds = clock.elapsed() / 1000.0;
    PeerProcess::pause(1000); // the last flush
    sample();
    // Snapshot between the phases; subtracting its `written` from the final one leaves what the
    // full queues cost.
    const Holder::Stats afterFlood = h.stats();
    const long floodPeakKb = std::max(maxKb, h.peakKb());

    // Colleagues fill a queue each and go on putting into it while it is full.
    constexpr int kFill = 400;
    qint64 colleagueBytes = 0;
    int colleagueHeld = 0;
    for (int c = 0; c < 2; ++c) {
        Link link(h, colleagues[c], "127.0.0.1");
        if (!link.channel) return 1;
        for (int i = 0; i < kFill; ++i) {
            link.put(sealedOfSize(colleagues[c], away[c].id(), away[c].mailboxPublicKey(), SealedMessage::kMaxCiphertextChars));
            if (i % 50 == 49) sample();
        }
        link.settle();
        sample();
        colleagueBytes += link.bytesSent;
        colleagueHeld += link.held;
    }
    PeerProcess::pause(1000);
    sample();
    const Holder::Stats end = h.stats();
    // Both figures are taken before the trim below, which lowers the resident size.
    const long peakKb = std::max(maxKb, h.peakKb()), endKb = h.residentKb();
    // How much of what it keeps is only memory the allocator has not handed back.
    h.lines.clear();
    h.process.write("trim\n");
    const QStringList trimmed = h.waitLine("trimmed ", 5000).split(' ');

    std::printf("stranger flood: %d puts of 32 KiB from %d addresses in %.1f s, %d held (%.1f MB), the rest refused; "
                "colleague's puts during the flood: %d of %d held\n",
                strangerSent, kAddresses, floodSeconds, strangerHeld, mb(afterFlood.strangers), honest.held, kAddresses);
    std::printf("full queues: %d colleague puts of 32 KiB into 2 queues of %d, %d held\n", 2 * kFill,
                RelayMailbox::kMaxEntries, colleagueHeld);
    std::printf("mailbox flood: disk %.1f MB at most (goal <= %.0f MB budget); held %lld entries for %lld recipients\n",
                mb(maxDisk), mb(kBudget), (long long)end.entries, (long long)end.recipients);
    std::printf("mailbox flood: resident growth %.1f MB at peak (goal <= 32 MB): %.1f MB before, %.1f MB at most "
                "(%.1f MB in the stranger flood), %.1f MB at the end",
                (peakKb - baseKb) / 1024.0, baseKb / 1024.0, peakKb / 1024.0, floodPeakKb / 1024.0, endKb / 1024.0);
    // Three fields mean a complete reply, with the size after trimming last; otherwise this part
    // of the line is left out.
    if (trimmed.size() == 3) std::printf(", %.1f MB once the allocator hands back what was freed", trimmed[2].toLong() / 1024.0);
    std::printf("\n");
    const double perPut = double(end.written) / double(strangerBytes + colleagueBytes);
    // The floor of 1 avoids dividing by zero when nothing was held.
    const double perHeldFlood = double(afterFlood.written) / double(std::max<qint64>(1, afterFlood.live));
    const double perPutFull = double(end.written - afterFlood.written) / double(std::max<qint64>(1, colleagueBytes));
    std::printf("mailbox flood: bytes written per byte put %.2f (goal <= 3); per byte held in the stranger flood %.2f; "
                "per byte put into full queues %.2f\n",
                perPut, perHeldFlood, perPutFull);
    // Memory is compared in KB, so 32 * 1024 is the 32 MB goal. The ratio per byte held is printed
    // but not judged.
    const bool ok = maxDisk <= kBudget && (peakKb - baseKb) <= 32 * 1024 && perPut <= 3 && perPutFull <= 3
        && honest.held == kAddresses;
    return ok ? 0 : 1;
}

const RegisterAttack reg("mailbox", &attack);

} // namespace
