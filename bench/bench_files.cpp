// File transfer between two node processes over loopback, disk to disk: throughput beside this
// machine's ChaCha20-Poly1305 and SHA-256 speeds and beside scp, and each side's peak memory.
//   bench_files [size in MiB]       (default 2048) over loopback
//   bench_files shaped [MiB]        (default 1024) between two network namespaces at 1 Gbit/s
#include "base/allocator.h"
#include "crypto/crypto.h"
#include "node/chat_node.h"
#include "bench_util.h"
#include "shell.h"
#include "store/store.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QTemporaryDir>

using namespace palvero;
using namespace palvero::bench;

namespace {

constexpr qsizetype kChunk = 64 * 1024;

// User plus system time over all threads of this process. Children such as the receiver or scp are
// not included, so the receiver reports its own.
double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Decimal megabytes: 2048 MiB in 4 s is about 537 MB/s.
double mbps(qint64 bytes, qint64 ns) { return double(bytes) / (double(ns) / 1e9) / 1e6; }

// Feeds one running hash for about a second and never finishes it, so only bulk hashing is
// measured. The rate uses the time really taken, not the nominal second.
double sha256MBps()
{
    const QByteArray plain(kChunk, 'p');
    crypto::Sha256 h;
    QElapsedTimer t;
    t.start();
    qint64 n = 0;
    while (t.elapsed() < 1000) {
        h.add(plain);
        ++n;
    }
    return mbps(n * kChunk, t.nsecsElapsed());
}

// Loopback only and no discovery, so the nodes meet solely through the connectTo() in transfer().
ChatNode::Options localOptions()
{
    ChatNode::Options o;
    o.listenAddress = QHostAddress::LocalHost;
    o.discovery = false;
    return o;
}

// Hands the store back as well, because receiver() watches it for incoming files. Listening on
// loopback alone would leave a node unreachable from another namespace, so anyAddress widens it to
// all IPv4 addresses.
std::unique_ptr<ChatNode> makeNode(const QString &folder, const QString &name, std::shared_ptr<ChatStore> &store,
                                   bool anyAddress = false)
{
    store = std::make_shared<ChatStore>(folder + "/data");
    ChatNode::Options o = localOptions();
    if (anyAddress) o.listenAddress = QHostAddress::AnyIPv4;
    return std::make_unique<ChatNode>(folder + "/downloads", Identity::generate(name), folder + "/identity.json",
                                      AppSettings(), store, o);
}

// The receiving process: accepts every offered file; prints its peak memory above idle when one is saved.
int receiver(const QString &folder, bool anyAddress)
{
    std::shared_ptr<ChatStore> store;
    auto node = makeNode(folder, "B", store, anyAddress);
    run(node->start());
    // The baselines are taken after the node has started and before the ready line invites a
    // transfer, so the reported memory and processor time belong to the transfer.
    const long idleKb = statusKb("VmRSS:");
    resetPeak();
    const double cpuAtStart = cpuSeconds();
    std::printf("ready %s %u\n", qPrintable(node->identity().id()), node->port());
    // Stdout is a pipe, so without the flush the line could stay in the buffer while the parent
    // waits for it.
    std::fflush(stdout);
    QTimer poll;
    QSet<QString> accepted;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (const QString &conv : store->chats.keys())
            for (const ChatItem &i : *store->chats.find(conv)) {
                if (i.out || !i.file) continue;
                // An item can still be in the offered state at the next 20 ms tick; the set stops
                // a second accept.
                if (i.file->state == FileState::offered && !accepted.contains(i.id)) {
                    accepted.insert(i.id);
                    node->acceptFile(conv, i.id);
                }
                if (i.file->state == FileState::done || i.file->state == FileState::failed) {
                    // Fields in order: state, peak growth in KiB, path, processor seconds.
                    // transfer() splits on spaces and picks them by position, so the path must not
                    // contain one. The file is left in place because the sender compares it.
                    std::printf("saved %s %ld %s %.2f\n", qPrintable(fileStateName(i.file->state)), statusKb("VmHWM:") - idleKb,
                                qPrintable(i.file->path.value_or("-")), cpuSeconds() - cpuAtStart);
                    std::fflush(stdout);
                    QCoreApplication::quit();
                }
            }
    });
    poll.start(20);
    QCoreApplication::exec();
    run(node->stop());
    return 0;
}

// Returns an empty path when the file can't be opened. Otherwise the size is reached exactly: a
// whole block is filled each time, but only the bytes still missing are written.
QString writeNoise(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    QByteArray block(4 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    // On disk before the clock starts, so the transfer does not pay for this write.
    f.flush();
    ::fsync(f.handle());
    return path;
}

// Plain 64 KiB writes of `size` bytes into a new file in `folder`: what the disk and the page
// cache allow here, with no network or cryptography at all.
double diskWriteMBps(const QString &folder, qint64 size)
{
    const QString path = folder + "/disk-probe";
    QFile f(path);
    // Unbuffered, so each 64 KiB block goes to the kernel as its own write. There is no fsync, so
    // the page cache counts towards the result.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return 0;
    const QByteArray block(kChunk, 'd');
    QElapsedTimer t;
    t.start();
    // Whole blocks only, which fits because the sizes come in full MiB.
    for (qint64 left = size; left > 0; left -= block.size()) f.write(block);
    const qint64 ns = t.nsecsElapsed();
    f.close();
    QFile::remove(path);
    return mbps(size, ns);
}

// scp of the same file to a throw-away OpenSSH server on loopback; nothing when none is installed.
std::optional<double> scpMBps(const QString &src, const QString &work)
{
    // Checked first, so a machine without OpenSSH reports no figure instead of a failure.
    if (!QFileInfo::exists("/usr/sbin/sshd") || QStandardPaths::findExecutable("scp").isEmpty()) return std::nullopt;
    QDir().mkpath("/run/sshd");
    const QString key = work + "/client", host = work + "/host";
    // One key pair for the client and one for the server, both inside the temporary folder, so the
    // user's own keys are not touched.
    for (const QString &k : {key, host}) QProcess::execute("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", k});
    QFile::copy(key + ".pub", work + "/authorized_keys");
    const QString port = QString::number(20000 + QRandomGenerator::global()->bounded(20000));
    QProcess sshd;
    // -D keeps sshd in the foreground, so the child process is the server itself and terminate()
    // reaches it. The empty configuration keeps the machine's own settings out. The sftp subsystem
    // is needed because current scp copies over SFTP by default.
    sshd.start("/usr/sbin/sshd", {"-D", "-e", "-f", "/dev/null", "-p", port, "-h", host, "-o", "ListenAddress=127.0.0.1",
                                  "-o", "AuthorizedKeysFile=" + work + "/authorized_keys", "-o", "StrictModes=no", "-o",
                                  "PermitRootLogin=yes", "-o", "Subsystem=sftp internal-sftp", "-o", "PidFile=" + work + "/sshd.pid"});
    if (!sshd.waitForStarted(5000)) return std::nullopt;
    // A started process is not yet a listening one, so the server gets half a second to open its
    // port.
    QThread::msleep(500);
    QElapsedTimer t;
    t.start();
    // BatchMode makes scp fail rather than stop at a prompt. The time includes the login as well
    // as the copy.
    const int rc = QProcess::execute("scp", {"-q", "-P", port, "-i", key, "-o", "StrictHostKeyChecking=no", "-o",
                                             "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", src,
                                             qEnvironmentVariable("USER", "root") + "@127.0.0.1:" + work + "/scp-copy"});
    const qint64 ns = t.nsecsElapsed();
    sshd.terminate();
    sshd.waitForFinished(3000);
    QFile::remove(work + "/scp-copy");
    // Checked only after the server is stopped and the copy removed, so a failed run cleans up
    // too.
    if (rc != 0) return std::nullopt;
    return mbps(QFileInfo(src).size(), ns);
}

// ok means the receiver reported the file as saved, and same that its bytes match. Without ok the
// remaining fields may be filled only in part.
struct Transfer {
    bool ok = false;
    qint64 ns = 0;
    double senderCpu = 0, receiverCpu = 0;
    double senderPeakMb = 0, receiverPeakMb = 0;
    bool same = false;
};

// Sends `src` from a node in this process to a receiver started with `receiver` (program and
// arguments), reached at `host`.
Transfer transfer(const QString &src, const QString &work, const QString &program, const QStringList &arguments,
                  const QString &host)
{
    Transfer out;
    PeerProcess peerProcess(program, arguments);
    QProcess &peer = peerProcess.process;
    const QStringList r = peerProcess.waitLine("ready ", 20000).split(' ');
    // The line must give the word, the id and the port; fewer fields mean the receiver never got
    // ready.
    if (r.size() != 3) {
        std::fprintf(stderr, "receiver did not start\n");
        return out;
    }
    std::shared_ptr<ChatStore> store;
    auto node = makeNode(work + "/a", "A", store, true);
    run(node->start());
    run(node->connectTo(host, quint16(r[2].toUInt())));
    // Baselines follow the connection, so setting it up is charged to neither memory nor time. The
    // peak reset also discards what the earlier speed tests in this process used.
    const long idleKb = statusKb("VmRSS:");
    resetPeak();
    const double cpuAtStart = cpuSeconds();
    QElapsedTimer t;
    t.start();
    run(node->sendFile(r[1], src));
    peerProcess.waitLine("saved ", 30 * 60 * 1000);
    // Time, processor time and peak are read as soon as the saved line arrives, before stopping
    // the node or comparing files can add to them.
    out.ns = t.nsecsElapsed();
    out.senderCpu = cpuSeconds() - cpuAtStart;
    out.senderPeakMb = (statusKb("VmHWM:") - idleKb) / 1024.0;
    const QStringList saved = peerProcess.lineStarting("saved ").split(' ');
    peer.waitForFinished(10000);
    run(node->stop());
    // value() gives an empty string for a missing field, so a timeout without any saved line ends
    // up here as well.
    if (saved.value(1) != "done") {
        std::fprintf(stderr, "the transfer did not finish: %s\n", qPrintable(saved.join(' ')));
        return out;
    }
    out.ok = true;
    out.receiverPeakMb = saved.value(2).toDouble() / 1024.0;
    out.receiverCpu = saved.value(4).toDouble();
    // Runs after the clock has stopped. Unequal sizes or a file that can't be opened count as
    // different; otherwise both are read in steps of 4 MiB to keep memory small.
    out.same = [&] {
        QFile a(src), b(saved.value(3));
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size()) return false;
        while (!a.atEnd())
            if (a.read(4 << 20) != b.read(4 << 20)) return false;
        return true;
    }();
    // Frees the space before the scp run writes its own copy.
    QFile::remove(saved.value(3));
    return out;
}

int sender(qint64 size)
{
    QTemporaryDir dir(QDir::tempPath() + "/bench_files-XXXXXX");
    const QString src = writeNoise(dir.filePath("payload.bin"), size);
    const double chacha = chachaMBps(), sha = sha256MBps();
    // Measured in the folder that also receives the file, so both figures concern the same disk.
    const double disk = diskWriteMBps(dir.path(), size);
    // Each side hashes and seals (or opens) every byte on one core.
    const double ceiling = 1.0 / (1.0 / chacha + 1.0 / sha);
    const Transfer t = transfer(src, dir.path(), QCoreApplication::applicationFilePath(), {"receiver", dir.filePath("b")}, "127.0.0.1");
    if (!t.ok) return 1;
    const double rate = mbps(size, t.ns);
    // Runs after the transfer, so the two don't compete for disk and processor.
    const std::optional<double> scp = scpMBps(src, dir.path());
    std::printf("file transfer, %lld MiB disk to disk over loopback between two processes\n", size >> 20);
    std::printf("  throughput       %8.0f MB/s   limit >= 400 MB/s   %s\n", rate, rate >= 400 ? "ok" : "BELOW");
    std::printf("  ChaCha20-Poly1305 %7.0f MB/s, SHA-256 %.0f MB/s (64 KiB, one core): ceiling %.0f MB/s, %.0f %% of it reached\n",
                chacha, sha, ceiling, 100.0 * rate / ceiling);
    std::printf("  plain 64 KiB writes of the same size to this disk: %.0f MB/s\n", disk);
    if (scp) std::printf("  scp over loopback %7.0f MB/s (same file, local OpenSSH server)\n", *scp);
    else std::printf("  scp over loopback: not measured (no OpenSSH server or scp here)\n");
    std::printf("  peak memory above idle: sender %.1f MB, receiver %.1f MB   limit <= 64 MB   %s\n", t.senderPeakMb,
                t.receiverPeakMb, std::max(t.senderPeakMb, t.receiverPeakMb) <= 64 ? "ok" : "OVER");
    std::printf("  processor time: sender %.1f s, receiver %.1f s, in %.1f s\n", t.senderCpu, t.receiverCpu, t.ns / 1e9);
    std::printf("  received file identical: %s\n", t.same ? "yes" : "NO");
    // Missing a speed or memory limit changes only the printed text; the exit code reports a
    // failed transfer or differing bytes.
    return t.same ? 0 : 1;
}

// ---- Between two network namespaces over a veth pair shaped to 1 Gbit/s

const QString kNsA = QStringLiteral("pvbench-a"), kNsB = QStringLiteral("pvbench-b");

using palvero::test::sh;

// Accepts one connection on `port` and reads it to the end; for the plain TCP figure.
int tcpSink(quint16 port)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets the fixed port be bound again while an earlier connection on it is still winding down.
    const int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // A failure leaves before the ready line, so tcpGoodput() gets no output and returns 0.
    if (::bind(server, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(server, 1) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    const int c = ::accept(server, nullptr, nullptr);
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    // Ends at 0, when the sender has shut down its side, and on a read error.
    for (ssize_t n; (n = ::read(c, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(c);
    ::close(server);
    std::printf("got %lld\n", static_cast<long long>(total));
    return 0;
}

// Plain TCP goodput from here to a sink in the other namespace, in MB/s.
double tcpGoodput(const QString &host, qint64 size)
{
    const quint16 port = 45123;
    QProcess sink;
    sink.start("ip", {"netns", "exec", kNsB, QCoreApplication::applicationFilePath(), "tcp-sink", QString::number(port)});
    // Ready is printed after listen(), so connecting from here on can't come too early.
    if (!sink.waitForReadyRead(10000)) return 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.toLatin1().constData(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return 0;
    const std::vector<char> buffer(1 << 20, 'x');
    QElapsedTimer t;
    t.start();
    // write() may take fewer bytes than offered, so only the count it returns is subtracted.
    for (qint64 left = size; left > 0;) {
        const ssize_t n = ::write(fd, buffer.data(), size_t(std::min<qint64>(left, qint64(buffer.size()))));
        if (n <= 0) break;
        left -= n;
    }
    ::shutdown(fd, SHUT_WR);
    // The sink closes its end after reading everything, and that ends this loop. The clock
    // therefore covers delivery, not just filling the local send buffer.
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    const qint64 ns = t.nsecsElapsed();
    ::close(fd);
    sink.waitForFinished(10000);
    return mbps(size, ns);
}

// Runs inside the first namespace: the plain TCP figure, then the file.
int shapedRun(qint64 size)
{
    QTemporaryDir dir(QDir::tempPath() + "/bench_files-XXXXXX");
    const QString src = writeNoise(dir.filePath("payload.bin"), size);
    // Measured before the file is sent, so the two never share the link. The address is the one
    // shaped() gives the second namespace.
    const double tcp = tcpGoodput("10.79.0.2", size);
    // The receiver is started through ip inside the second namespace. The last argument works by
    // being there, not by its text: it makes the receiver listen beyond loopback.
    const Transfer t = transfer(src, dir.path(), "ip",
                                {"netns", "exec", kNsB, QCoreApplication::applicationFilePath(), "receiver", dir.filePath("b"), "any"},
                                "10.79.0.2");
    if (!t.ok) return 1;
    const double rate = mbps(size, t.ns);
    std::printf("file transfer, %lld MiB between two network namespaces, veth shaped to 1 Gbit/s\n", size >> 20);
    // 1 Gbit/s is 125 MB/s before any protocol overhead, so the limit asks for 88 % of the raw
    // rate.
    std::printf("  throughput       %8.1f MB/s   limit >= 110 MB/s   %s\n", rate, rate >= 110 ? "ok" : "BELOW");
    std::printf("  plain TCP over the same link: %.1f MB/s; the transfer reached %.0f %% of it\n", tcp, 100.0 * rate / tcp);
    std::printf("  peak memory above idle: sender %.1f MB, receiver %.1f MB   limit <= 64 MB   %s\n", t.senderPeakMb,
                t.receiverPeakMb, std::max(t.senderPeakMb, t.receiverPeakMb) <= 64 ? "ok" : "OVER");
    std::printf("  received file identical: %s\n", t.same ? "yes" : "NO");
    return t.same ? 0 : 1;
}

// Builds the link, runs the measurement inside the first namespace and tears everything down
// again. A machine that can't do this returns 0, so it counts as not measured rather than failed.
int shaped(qint64 size)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("tc").isEmpty()) {
        std::printf("shaped link: not measured (needs root, ip and tc)\n");
        return 0;
    }
    // Error output is discarded because the namespaces may not exist, as on the first call.
    const auto down = [] {
        sh("ip netns del " + kNsA + " 2>/dev/null");
        sh("ip netns del " + kNsB + " 2>/dev/null");
    };
    // Clears what an interrupted run left behind, since adding a namespace that exists would fail.
    down();
    // From here each step runs only if all before it succeeded, so one check at the end is enough.
    bool ok = sh("ip netns add " + kNsA) && sh("ip netns add " + kNsB);
    for (const QString &ns : {kNsA, kNsB}) ok = ok && sh("ip -n " + ns + " link set lo up");
    // Both ends can be called eth0 because each is created directly in its own namespace.
    ok = ok && sh(QString("ip link add name eth0 netns %1 type veth peer name eth0 netns %2").arg(kNsA, kNsB))
        && sh("ip -n " + kNsA + " addr add 10.79.0.1/24 dev eth0") && sh("ip -n " + kNsB + " addr add 10.79.0.2/24 dev eth0");
    // Gigabit in each direction, with a queue as a switch port would have.
    for (const QString &ns : {kNsA, kNsB})
        ok = ok && sh("ip -n " + ns + " link set eth0 up")
            && sh("ip netns exec " + ns + " tc qdisc add dev eth0 root tbf rate 1gbit burst 256kb latency 20ms");
    if (!ok) {
        // Removes a half-built setup before giving up.
        down();
        std::printf("shaped link: not measured (this machine refused the namespaces or the shaping)\n");
        return 0;
    }
    QProcess inner;
    inner.setProcessChannelMode(QProcess::ForwardedChannels);
    // shaped-run takes MiB, so the bytes are converted back: 1024 MiB arrives as 1024. Its output
    // goes straight to this terminal through the forwarded channels.
    inner.start("ip", {"netns", "exec", kNsA, QCoreApplication::applicationFilePath(), "shaped-run", QString::number(size >> 20)});
    // No time limit; the default of 30 s could expire during a large transfer and pull the
    // namespaces away.
    inner.waitForFinished(-1);
    down();
    return inner.exitCode();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator(); // as the program does
    const QString mode = argc > 1 ? QString(argv[1]) : QString();
    // This mode and the next two are how the program starts itself as a helper. Here a third
    // argument of any text selects listening on all IPv4 addresses.
    if (mode == "receiver" && argc > 2) return receiver(QString::fromLocal8Bit(argv[2]), argc > 3);
    if (mode == "tcp-sink" && argc > 2) return tcpSink(quint16(QString(argv[2]).toUInt()));
    if (mode == "shaped-run" && argc > 2) return shapedRun(QString(argv[2]).toLongLong() << 20);
    if (mode == "shaped") return shaped((argc > 2 ? QString(argv[2]).toLongLong() : 1024) << 20);
    // Without a known mode the first argument is the size in MiB.
    const qint64 mib = argc > 1 ? mode.toLongLong() : 2048;
    return sender(mib << 20);
}
