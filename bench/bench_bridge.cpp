// The internet bridge: a file relayed through palvero-bridge on loopback beside the same file sent
// directly, the server's memory while it holds many nodes and sessions, and what attackers that
// speak its protocol can take from honest nodes. With no argument every mode runs, each in a
// process of its own.
//   bench_bridge throughput [MiB]  (default 512) relayed against direct throughput
//   bench_bridge clients [N]       (default 1000) N nodes online, N/2 sessions, server memory
//   bench_bridge waiting           two nodes meeting while 5,000 connections ping unauthenticated
//   bench_bridge partial           1,000 connections each sending most of a 1 MiB frame
//   bench_bridge stall             round trips between two nodes while a third stops reading
//   bench_bridge online [N]        (default 3000) memory per node online, cost of a reconnect
#include "base/allocator.h"
#include "node/chat_node.h"
#include "wire/bridge_client.h"
#include "bench_util.h"
#include "store/store.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace palvero;
using namespace palvero::bench;

namespace {

// Decimal megabytes per second, not MiB: 512 MiB is 536,870,912 bytes, so one second gives about
// 537.
double mbps(qint64 bytes, qint64 ns) { return double(bytes) / (double(ns) / 1e9) / 1e6; }

// Lifts the soft descriptor limit to the hard one, because clients() holds a connection for each
// node in this one process. It must run before the server is started, so that the child process
// inherits the higher limit too. A failure is ignored and the old limit stays.
void raiseFileLimit()
{
    rlimit r {};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// palvero-bridge on 127.0.0.1, in its own process as an organisation runs it.
struct ServerProcess {
    QProcess p;
    quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    bool start()
    {
        p.start(PALVERO_BRIDGE, {"--listen", "127.0.0.1", "--port", QString::number(port)});
        return p.waitForReadyRead(10000) && p.readAll().startsWith("palvero-bridge listening");
    }
    long residentKb() const { return statusKb("VmRSS:", p.processId()); }
    long peakKb() const { return statusKb("VmHWM:", p.processId()); }
    // Processor time the server has used so far, user and system.
    double cpuSeconds() const
    {
        QFile f(QStringLiteral("/proc/%1/stat").arg(p.processId()));
        if (!f.open(QIODevice::ReadOnly)) return 0;
        const QList<QByteArray> fields = f.readAll().split(')').last().trimmed().split(' ');
        return fields.size() > 12 ? double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK)) : 0;
    }
    ~ServerProcess()
    {
        p.terminate();
        p.waitForFinished(5000);
    }
};

// Port 0 turns the bridge off. With discovery off as well, transfer() alone decides the route:
// connectTo() for a direct run, the bridge for a relayed one. Each call makes a new identity, so
// ids can't be known beforehand and the receiver has to print its own.
std::unique_ptr<ChatNode> makeNode(const QString &folder, const QString &name, quint16 bridgePort)
{
    ChatNode::Options o;
    o.listenAddress = QHostAddress::LocalHost;
    o.discovery = false;
    AppSettings s;
    s.bridgeEnabled = bridgePort != 0;
    s.bridgeHost = "127.0.0.1";
    s.bridgePort = bridgePort;
    return std::make_unique<ChatNode>(folder + "/downloads", Identity::generate(name), folder + "/identity.json", s,
                                      std::make_shared<ChatStore>(folder + "/data"), o);
}

// The receiving process: accepts every offered file and says when one is saved.
int receiver(const QString &folder, quint16 bridgePort)
{
    auto node = makeNode(folder, "B", bridgePort);
    run(node->start());
    // transfer() splits this line into three fields: the word, the id to send to and the port to
    // connect to. The flush matters because stdout is a pipe here; a buffered line would leave the
    // parent waiting.
    std::printf("ready %s %u\n", qPrintable(node->identity().id()), node->port());
    std::fflush(stdout);
    QTimer poll;
    // The timer fires every 20 ms and may find an item still in the offered state after it was
    // accepted. Remembering the id keeps acceptFile() to one call per item.
    QSet<QString> accepted;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (const QString &conv : node->store().chats.keys())
            for (const ChatItem &i : *node->store().chats.find(conv)) {
                if (i.out || !i.file) continue;
                if (i.file->state == FileState::offered && !accepted.contains(i.id)) {
                    accepted.insert(i.id);
                    node->acceptFile(conv, i.id);
                }
                // A failed transfer is reported and ends the process too, so the parent learns of
                // it at once and does not sit out its 30 minutes.
                if (i.file->state == FileState::done || i.file->state == FileState::failed) {
                    std::printf("saved %s %s\n", qPrintable(fileStateName(i.file->state)), qPrintable(i.file->path.value_or("-")));
                    std::fflush(stdout);
                    // Removed here so the direct run's copy does not take up disk space during the
                    // relayed run.
                    QFile::remove(i.file->path.value_or(QString()));
                    QCoreApplication::quit();
                }
            }
    });
    poll.start(20);
    QCoreApplication::exec();
    run(node->stop());
    return 0;
}

// One file to a fresh receiver process, directly or through the bridge; ns, or -1.
qint64 transfer(const QString &src, const QString &work, quint16 bridgePort)
{
    PeerProcess peerProcess(QCoreApplication::applicationFilePath(), {"receiver", work + "/b", QString::number(bridgePort)});
    QProcess &peer = peerProcess.process;
    const QStringList r = peerProcess.waitLine("ready ", 20000).split(' ');
    // Without a complete ready line there is no id or port to use, so the run counts as failed.
    if (r.size() != 3) return -1;
    auto node = makeNode(work + "/a", "A", bridgePort);
    run(node->start());
    // The file is addressed by id, so the sender first waits until it sees the receiver on the
    // bridge. Events must be processed meanwhile or that news could not arrive. After 20 s it goes
    // on anyway, and the checks at the end decide.
    if (bridgePort) {
        QDeadlineTimer seen(20000);
        while (!(node->peer(r[1]) && node->peer(r[1])->onBridge) && !seen.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    } else {
        run(node->connectTo("127.0.0.1", quint16(r[2].toUInt())));
    }
    // Process start and connecting are left out of the time. The offer, the receiver's polling
    // delay of up to 20 ms before it accepts, and the same delay before it reports the saved file
    // are included.
    QElapsedTimer t;
    t.start();
    run(node->sendFile(r[1], src));
    const QString saved = peerProcess.waitLine("saved ", 30 * 60 * 1000);
    const qint64 ns = t.nsecsElapsed();
    // Read before stop(), while the node still has its peers. A transfer that took the other route
    // than the one asked for counts as failed, so the two figures can't be mixed up.
    const bool relayed = node->peer(r[1]) && node->peer(r[1])->channel && node->peer(r[1])->channel->isRelayed();
    peer.waitForFinished(10000);
    run(node->stop());
    if (saved.section(' ', 1, 1) != "done" || relayed != (bridgePort != 0)) return -1;
    return ns;
}

int throughput(qint64 size)
{
    QTemporaryDir dir(QDir::tempPath() + "/bench_bridge-XXXXXX");
    const QString src = dir.filePath("payload.bin");
    {
        // This scope closes the file, and so flushes it, before a node reads it.
        QFile f(src);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        QByteArray block(4 << 20, Qt::Uninitialized);
        // The last block may be partial: 6 MiB is written as 4 MiB and then 2 MiB, and left ends
        // at -2 MiB.
        for (qint64 left = size; left > 0; left -= block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            f.write(block.constData(), std::min<qint64>(left, block.size()));
        }
    }
    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "palvero-bridge did not start\n");
        return 1;
    }
    // The bridge process is already running during the direct run, so both figures are taken under
    // the same conditions.
    const qint64 direct = transfer(src, dir.filePath("direct"), 0);
    const qint64 relayed = transfer(src, dir.filePath("relayed"), server.port);
    if (direct < 0 || relayed < 0) {
        std::fprintf(stderr, "a transfer did not finish\n");
        return 1;
    }
    const double d = mbps(size, direct), r = mbps(size, relayed);
    std::printf("file transfer, %lld MiB disk to disk between two processes on loopback\n", size >> 20);
    std::printf("  direct            %8.0f MB/s\n", d);
    std::printf("  through the bridge %7.0f MB/s   %.0f %% of direct   limit >= 60 %%   %s\n", r, 100.0 * r / d,
                r >= 0.6 * d ? "ok" : "BELOW");
    // The limit affects only the printed verdict. Exit code 1 means that no measurement was made.
    return 0;
}

int clients(int n)
{
    raiseFileLimit();
    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "palvero-bridge did not start\n");
        return 1;
    }
    // Taken once the server listens and before any node exists, as the base for the later figure.
    const long idleKb = server.residentKb();
    std::vector<std::unique_ptr<BridgeClient>> nodes;
    QList<Identity> ids;
    for (int i = 0; i < n; ++i) {
        Identity id = Identity::generate(QString("Máy %1").arg(i));
        ids << id;
        // The name callback captures i by value because it can be called after this loop has moved
        // on.
        nodes.push_back(std::make_unique<BridgeClient>("127.0.0.1", id, [i] { return QString("Máy %1").arg(i); }, server.port, std::nullopt));
        nodes.back()->start(); // connects in the background
    }
    QDeadlineTimer limit(120000);
    const auto online = [&] {
        return std::count_if(nodes.begin(), nodes.end(), [](const auto &c) { return c->state() == BridgeState::online; });
    };
    while (online() < n && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (online() < n) {
        std::fprintf(stderr, "only %ld of %d nodes came online\n", long(online()), n);
        return 1;
    }
    // Half of them open a session to the other half and send a little through it.
    std::vector<std::shared_ptr<Transport>> sessions;
    // Node i opens to node n/2 + i: with 1000 nodes, 0 pairs with 500 and 499 with 999. With an
    // odd count the last node stays online without a session, so 5 nodes give 2 sessions.
    for (int i = 0; i < n / 2; ++i) {
        auto t = run(nodes[size_t(i)]->open(ids[n / 2 + i].id()));
        t->add(QByteArray(16 * 1024, 'x'));
        // Holding the pointer keeps the session owned until the memory has been read.
        sessions.push_back(t);
    }
    // Three seconds of event processing let the queued bytes travel before the server is measured.
    const QDeadlineTimer settle(3000);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long kb = server.residentKb();
    std::printf("palvero-bridge holding %d authenticated nodes and %d open sessions\n", n, n / 2);
    std::printf("  resident memory   %8.1f MB (idle %.1f MB)   limit <= 200 MB   %s\n", kb / 1024.0, idleKb / 1024.0,
                kb / 1024.0 <= 200 ? "ok" : "OVER");
    for (auto &c : nodes) run(c->stop());
    return 0;
}

// ---- Attackers and light nodes: raw connections that speak the protocol, from any loopback address.

std::shared_ptr<SocketTransport> connectFrom(const QString &from, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, qPrintable(from), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<SocketTransport>(fd);
}

// 127.0.0.<2 + i / per>: loopback addresses other than the honest nodes' 127.0.0.1.
QString addressFor(int i, int per) { return QStringLiteral("127.0.0.%1").arg(2 + i / per); }

// A node as the server sees it, with no node behind it: authenticates, then reads and drops
// whatever comes.
struct LightNode {
    Identity identity = Identity::generate("Nhẹ");
    QString from;
    std::shared_ptr<SocketTransport> t;
    bool online = false;
    quint64 generation = 0;

    quint16 port = 0;
    void connect(quint16 to)
    {
        port = to;
        if (t) t->destroy();
        online = false;
        t = connectFrom(from, port);
        if (!t) return;
        startDetached(readLoop(t, ++generation), "light node");
    }
    QCoro::Task<void> readLoop(std::shared_ptr<SocketTransport> conn, quint64 gen)
    {
        FrameReader reader(conn);
        while (true) {
            std::optional<Frame> frame;
            try {
                QCoro::Task<std::optional<Frame>> next = reader.next();
                frame = co_await next;
            } catch (...) {
            }
            if (gen != generation) co_return;
            if (!frame) {
                // Let go before it was in, as the server may do when many arrive at once: again,
                // as a node's client does.
                if (!online) QTimer::singleShot(100, [this, gen] {
                    if (gen == generation) connect(port);
                });
                co_return;
            }
            BridgeFrame f;
            try {
                f = BridgeFrame::parse(frame->view());
            } catch (...) {
                continue;
            }
            if (!f.control) continue;
            const QString type = jsonText(*f.control, "t").value_or(QString());
            if (type == "hello") {
                const QByteArray challenge = base64DecodeText(jsonText(*f.control, "challenge").value_or(QString())).value_or(QByteArray());
                const QByteArray sig = identity.sign(QByteArray(kBridgeAuthLabel) + challenge);
                conn->add(bridgeControl(Json {{"t", "auth"}, {"v", 1}, {"id", identity.id().toStdString()},
                                              {"pub", base64Encode(identity.publicKey()).toStdString()},
                                              {"sig", base64Encode(sig).toStdString()}, {"name", "Nhẹ"}}));
            } else if (type == "ready") {
                online = true;
            }
        }
    }
};

void turn(int ms) { PeerProcess::pause(ms); }

// Two honest nodes from 127.0.0.1 until one has a session to the other; ms, or -1.
qint64 meetingMs(quint16 port)
{
    Identity ia = Identity::generate("An"), ib = Identity::generate("Bình");
    BridgeClient a("127.0.0.1", ia, [] { return QString("An"); }, port, std::nullopt);
    BridgeClient b("127.0.0.1", ib, [] { return QString("Bình"); }, port, std::nullopt);
    QElapsedTimer t;
    t.start();
    a.start();
    b.start();
    qint64 met = -1;
    QDeadlineTimer limit(30000);
    while (met < 0 && !limit.hasExpired()) {
        turn(10);
        if (a.state() != BridgeState::online || !a.isPeerOnline(ib.id())) continue;
        try {
            run(a.open(ib.id()));
            met = t.elapsed();
        } catch (...) {
        }
    }
    run(a.stop());
    run(b.stop());
    return met;
}

// One connection of the "waiting" attacker, for ever: reads "hello", pings every 5 s and drops
// what comes; when the server lets it go, it comes straight back.
QCoro::Task<void> pingingSlot(QString from, quint16 port, qint64 *reconnects)
{
    while (true) {
        auto t = connectFrom(from, port);
        if (t) {
            QDeadlineTimer pingAt(5000);
            while (true) {
                try {
                    QCoro::Task<std::optional<QByteArray>> reading = t->read(int(std::max<qint64>(1, pingAt.remainingTime())));
                    if (!co_await reading) break;
                } catch (const TimeoutError &) {
                    t->add(bridgeControl(Json {{"t", "ping"}}));
                    pingAt = QDeadlineTimer(5000);
                }
            }
            t->destroy();
        } else {
            WakeUp rest; // out of ports or descriptors for a moment
            co_await rest.wait(100);
        }
        ++*reconnects;
    }
}

// The attacker of "waiting", in its own process: `count` pinging connections from other
// addresses, 250 from each.
int waitingAttacker(quint16 port, int count)
{
    raiseFileLimit();
    qint64 reconnects = 0;
    for (int i = 0; i < count; ++i) startDetached(pingingSlot(addressFor(i, 250), port, &reconnects), "attacker");
    std::printf("ready\n");
    std::fflush(stdout);
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        std::printf("reconnects %lld\n", reconnects);
        std::fflush(stdout);
    });
    report.start(1000);
    return QCoreApplication::exec();
}

int waiting()
{
    ServerProcess server;
    if (!server.start()) return 1;
    const qint64 quiet = meetingMs(server.port);
    PeerProcess attacker(QCoreApplication::applicationFilePath(), {"waiting-attacker", QString::number(server.port), "5000"});
    if (attacker.waitLine("ready", 60000).isEmpty()) return 1;
    turn(6000); // past the first pings
    QList<qint64> times;
    for (int i = 0; i < 5; ++i) times << meetingMs(server.port);
    attacker.process.kill();
    attacker.process.waitForFinished(5000);
    std::sort(times.begin(), times.end());
    const qint64 worst = times.last();
    std::printf("two nodes meeting through the bridge while 5,000 unauthenticated connections ping every 5 s\n");
    std::printf("  without the attack %6lld ms\n", quiet);
    std::printf("  under the attack   %6lld ms worst of 5 (median %lld)   goal <= 1000 ms   %s\n", worst, times[2],
                worst >= 0 && worst <= 1000 ? "PASS" : "FAIL");
    std::printf("  server resident    %6.1f MB, peak %.1f MB; %s\n", server.residentKb() / 1024.0, server.peakKb() / 1024.0,
                qPrintable(attacker.lineStarting("reconnects").isEmpty() ? QString("reconnects ?") : attacker.lines.filter("reconnects").last()));
    return 0;
}

int partial()
{
    raiseFileLimit();
    ServerProcess server;
    if (!server.start()) return 1;
    const long idle = server.residentKb();
    // Each sends a 1 MiB length prefix and 1 MiB - 1 bytes of it, from ten addresses.
    const QByteArray prefix = QByteArray::fromHex("00100000");
    const QByteArray body((1 << 20) - 1, 'x');
    std::vector<std::shared_ptr<SocketTransport>> conns;
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        auto t = connectFrom(addressFor(i, 100), server.port);
        if (!t) {
            ++refused;
            continue;
        }
        t->add(prefix + body);
        conns.push_back(t);
    }
    turn(3000);
    int open = 0;
    for (auto &t : conns) {
        try {
            while (run(t->read(20))) {} // "hello", then the end
        } catch (const TimeoutError &) {
            ++open;
        }
    }
    const long during = server.residentKb(), peak = server.peakKb();
    for (auto &t : conns) t->destroy();
    conns.clear();
    turn(6000);
    std::printf("1,000 connections each sending a 1 MiB frame's prefix and 1 MiB - 1 bytes of it, unauthenticated\n");
    std::printf("  server resident    %6.1f MB peak (idle %.1f MB, %.1f MB after 3 s)   goal <= 64 MB   %s\n", peak / 1024.0,
                idle / 1024.0, during / 1024.0, peak / 1024.0 <= 64 ? "PASS" : "FAIL");
    std::printf("  after they went    %6.1f MB; connections still open after 3 s: %d of %d\n", server.residentKb() / 1024.0, open,
                1000 - refused);
    return 0;
}

// b echoes every session; x opens 8 sessions to b, pushes 48 MiB into them and never reads.
int stall()
{
    ServerProcess server;
    if (!server.start()) return 1;
    Identity ia = Identity::generate("An"), ib = Identity::generate("Bình");
    BridgeClient a("127.0.0.1", ia, [] { return QString("An"); }, server.port, std::nullopt);
    BridgeClient b("127.0.0.1", ib, [] { return QString("Bình"); }, server.port, std::nullopt);
    QObject::connect(&b, &BridgeClient::incoming, [](const QString &, std::shared_ptr<Transport> t) {
        startDetached([](std::shared_ptr<Transport> t) -> QCoro::Task<void> {
            try {
                while (true) {
                    QCoro::Task<std::optional<QByteArray>> reading = t->read();
                    auto chunk = co_await reading;
                    if (!chunk) break;
                    t->add(*chunk);
                }
            } catch (...) {
            }
        }(t), "echo");
    });
    a.start();
    b.start();
    QDeadlineTimer limit(20000);
    while (!(a.isPeerOnline(ib.id()) && b.isPeerOnline(ia.id())) && !limit.hasExpired()) turn(10);
    std::shared_ptr<Transport> session = run(a.open(ib.id()));
    // Round trips for 12 s: the longest gap between two answers.
    const auto roundTrips = [&](int ms, const std::function<void()> &at2s) {
        qint64 longest = 0, count = 0;
        QElapsedTimer t, since;
        t.start();
        since.start();
        bool attacked = false;
        while (t.elapsed() < ms) {
            if (!attacked && t.elapsed() >= 2000) {
                attacked = true;
                at2s();
            }
            session->add(QByteArray(64, 'p'));
            qint64 got = 0;
            while (got < 64) {
                std::optional<QByteArray> chunk;
                try {
                    chunk = run(session->read(60000));
                } catch (const TimeoutError &) {
                }
                if (!chunk) return std::make_pair(qint64(-1), count); // nothing for a minute, or gone
                got += chunk->size();
            }
            longest = std::max(longest, since.restart());
            ++count;
            turn(5);
        }
        return std::make_pair(longest, count);
    };
    LightNode x;
    x.from = "127.0.0.2";
    const auto [quiet, quietCount] = roundTrips(3000, [] {});
    const auto [worst, count] = roundTrips(12000, [&] {
        x.connect(server.port);
        QDeadlineTimer until(5000);
        while (!x.online && !until.hasExpired()) turn(5);
        for (int i = 0; i < 8; ++i) x.t->add(bridgeControl(Json {{"t", "open"}, {"rid", i + 1}, {"to", ib.id().toStdString()}}));
        turn(200);
        // The sessions are 1..n on this server; x reads nothing, so it guesses them.
        x.generation = 0; // its reader stops at the next frame
        for (quint32 sid = 1; sid <= 16; ++sid)
            for (int k = 0; k < 12; ++k) x.t->add(bridgeData(sid, QByteArray(512 * 1024, 'z')));
    });
    std::printf("round trips between two nodes through the bridge while a third opens 8 sessions to one of them,\n");
    std::printf("pushes 48 MiB and stops reading\n");
    std::printf("  longest pause without it %6lld ms (%lld round trips)\n", quiet, quietCount);
    if (worst < 0)
        std::printf("  longest pause with it     > 60 s, stopped (%lld round trips)   goal <= 1000 ms   FAIL\n", count);
    else
        std::printf("  longest pause with it    %6lld ms (%lld round trips)   goal <= 1000 ms   %s\n", worst, count,
                    worst <= 1000 ? "PASS" : "FAIL");
    std::printf("  server resident          %6.1f MB\n", server.residentKb() / 1024.0);
    run(a.stop());
    run(b.stop());
    return 0;
}

int online(int n)
{
    raiseFileLimit();
    ServerProcess server;
    if (!server.start()) return 1;
    turn(500);
    const long idleKb = server.residentKb();
    std::vector<std::unique_ptr<LightNode>> nodes;
    for (int i = 0; i < n; ++i) {
        nodes.push_back(std::make_unique<LightNode>());
        nodes.back()->from = addressFor(i, 250);
    }
    const auto countOnline = [&] { return std::count_if(nodes.begin(), nodes.end(), [](const auto &x) { return x->online; }); };
    QDeadlineTimer limit(120000);
    // A hundred at a time, as nodes arrive over a morning rather than in one instant.
    for (int i = 0; i < n && !limit.hasExpired(); i += 100) {
        for (int k = i; k < std::min(n, i + 100); ++k) nodes[size_t(k)]->connect(server.port);
        while (countOnline() < std::min(n, i + 100) && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (countOnline() < n) {
        std::fprintf(stderr, "only %ld of %d nodes came online\n", long(countOnline()), n);
        return 1;
    }
    turn(3000);
    const long fullKb = server.residentKb();
    // 300 reconnects, one after another, each waited for.
    const double cpuBefore = server.cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < 300; ++i) {
        LightNode &x = *nodes[size_t(i * 7 % n)];
        x.connect(server.port);
        QDeadlineTimer until(10000);
        while (!x.online && !until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    turn(2000); // the roster news that follows
    const double perReconnectMs = (server.cpuSeconds() - cpuBefore) * 1000.0 / 300;
    const qint64 wallMs = wall.elapsed();
    for (auto &node : nodes) node->t->destroy();
    turn(7000);
    const long afterKb = server.residentKb();
    const double perClientKb = double(fullKb - idleKb) / n;
    std::printf("palvero-bridge with %d authenticated nodes online (from %d addresses)\n", n, (n + 249) / 250);
    std::printf("  memory per node         %6.1f KB (idle %.1f MB, online %.1f MB)   goal <= 16 KB   %s\n", perClientKb,
                idleKb / 1024.0, fullKb / 1024.0, perClientKb <= 16 ? "PASS" : "FAIL");
    std::printf("  processor per reconnect %6.2f ms (300 in %lld ms)   goal <= 5 ms   %s\n", perReconnectMs, wallMs,
                perReconnectMs <= 5 ? "PASS" : "FAIL");
    std::printf("  resident after they left %5.1f MB\n", afterKb / 1024.0);
    return 0;
}

} // namespace

int runMode(const QString &mode, const QStringList &args)
{
    const auto number = [&](int i, qint64 otherwise) { return args.size() > i ? args[i].toLongLong() : otherwise; };
    if (mode == "receiver" && args.size() > 2) return receiver(args[1], quint16(args[2].toUInt()));
    if (mode == "waiting-attacker" && args.size() > 2) return waitingAttacker(quint16(args[1].toUInt()), args[2].toInt());
    if (mode == "clients") return clients(int(number(1, 1000)));
    if (mode == "waiting") return waiting();
    if (mode == "partial") return partial();
    if (mode == "stall") return stall();
    if (mode == "online") return online(int(number(1, 3000)));
    if (mode == "throughput") return throughput(number(1, 512) << 20);
    bool numeric = false;
    const qint64 size = mode.toLongLong(&numeric);
    if (numeric) return throughput(size << 20);
    std::fprintf(stderr, "unknown mode %s\n", qPrintable(mode));
    return 2;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator();
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    if (!args.isEmpty()) return runMode(args[0], args);
    return runModes(argc, argv, {"throughput", "clients", "waiting", "partial", "stall", "online"}, [](const QString &) { return 2; });
}
