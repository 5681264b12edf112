// Chat store figures: loading a large data folder, sustained writes, and search.
#include "base/allocator.h"
#include "store/search.h"
#include "store/store.h"
#include "bench_data.h"
#include "bench_util.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <nlohmann/json.hpp>

using namespace palvero;
using namespace palvero::bench;

namespace {

// Sums the sizes of the files under the folder, subfolders included, into *bytes, which restarts
// at zero on each call. The time returned is the floor that load compares the store's own loading
// with.
double readAllMs(const QString &folder, qint64 *bytes)
{
    QElapsedTimer t;
    t.start();
    *bytes = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        f.open(QIODevice::ReadOnly);
        *bytes += f.readAll().size();
    }
    return t.nsecsElapsed() / 1e6;
}

int load(const QString &folder)
{
    qint64 bytes = 0;
    readAllMs(folder, &bytes); // warm the page cache
    const double readMs = readAllMs(folder, &bytes);
    const long beforeKb = statusKb("VmRSS:");
    resetPeak();
    ChatStore store(folder);
    QElapsedTimer t;
    t.start();
    run(store.load());
    const double loadMs = t.nsecsElapsed() / 1e6;
    size_t items = 0;
    for (const QString &id : store.chats.keys()) items += store.chats.find(id)->size();
    const double peakMb = (statusKb("VmHWM:") - beforeKb) / 1024.0;
    const double heldMb = (statusKb("VmRSS:") - beforeKb) / 1024.0;
    std::printf("load: %zu items (%.1f MB on disk) in %.0f ms (goal <= 400 ms) %s; reading the same bytes from the page cache: %.1f ms\n",
                items, bytes / 1e6, loadMs, loadMs <= 400 ? "PASS" : "FAIL", readMs);
    std::printf("load memory: peak %.1f MB while loading, %.1f MB held by the loaded store (goal <= 60 MB) %s\n", peakMb, heldMb,
                peakMb <= 60 ? "PASS" : "FAIL");
    return loadMs <= 400 && peakMb <= 60 ? 0 : 1;
}

int search(const QString &folder)
{
    ChatStore store(folder);
    run(store.load());
    double worst = 0;
    int hits = 0;
    for (const char *q : {"hop", "bao cao", "khach hang", "zz", "hợp đồng"}) {
        QElapsedTimer t;
        t.start();
        hits = int(searchStore(store, QString::fromUtf8(q)).size());
        worst = std::max(worst, t.nsecsElapsed() / 1e6);
    }
    size_t items = 0;
    for (const QString &id : store.chats.keys()) items += store.chats.find(id)->size();
    std::printf("search: the slowest of five queries over %zu items took %.0f ms (goal <= 40 ms) %s\n", items, worst,
                worst <= 40 ? "PASS" : "FAIL");
    return worst <= 40 ? 0 : 1;
}

int sustained()
{
    QTemporaryDir dir;
    ChatStore store(dir.path());
    run(store.load());
    std::vector<ChatStore::FlushStats> flushes;
    store.onFlushed = [&](const ChatStore::FlushStats &s) { flushes.push_back(s); };
    // 5,000 changed items a second over 100 histories, for 6 seconds: 50 items every 10 ms.
    int n = 0;
    QTimer producer;
    producer.setInterval(10);
    QObject::connect(&producer, &QTimer::timeout, [&] {
        for (int k = 0; k < 50; ++k, ++n) {
            const int c = n % 100;
            store.add(makeItem(c, n));
        }
    });
    QElapsedTimer t;
    t.start();
    producer.start();
    while (t.elapsed() < 6000) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    producer.stop();
    const double seconds = t.nsecsElapsed() / 1e9;
    run(store.close());
    double sum = 0, worst = 0;
    int maxAppends = 0, writes = 0;
    for (const auto &f : flushes) {
        sum += f.ms;
        worst = std::max(worst, f.ms);
        maxAppends = std::max(maxAppends, f.appends);
        writes += f.writes;
    }
    const bool ok = maxAppends <= 100;
    std::printf("sustained: %.0f changed items/s over 100 histories; %zu flushes, at most %d journal appends (one flush "
                "to disk each) in one flush (limit: one per history, 100) %s; %d snapshot rewrites; flush time mean %.1f ms, "
                "worst %.1f ms, on a worker thread\n",
                n / seconds, flushes.size(), maxAppends, ok ? "PASS" : "FAIL", writes,
                flushes.empty() ? 0 : sum / double(flushes.size()), worst);
    return ok ? 0 : 1;
}

// A folder named in the environment is filled only if it has no "chats" entry, so a large data set
// can be kept between runs. Otherwise a temporary one is made.
QString dataFolder()
{
    const QString preset = qEnvironmentVariable("PALVERO_BENCH_FOLDER");
    if (!preset.isEmpty()) {
        if (!QFileInfo::exists(preset + "/chats")) makeFolder(preset);
        return preset;
    }
    // Static, so the folder outlives this call and is removed only at process exit, after runModes
    // has waited for the child processes that use it.
    static QTemporaryDir dir(QDir::tempPath() + "/palvero-bench-XXXXXX");
    static bool made = false;
    if (!made) {
        makeFolder(dir.path());
        made = true;
    }
    return dir.path();
}

int runMode(const QString &mode)
{
    const QString folder = qEnvironmentVariable("PALVERO_BENCH_FOLDER");
    if (mode == "load") return load(folder);
    if (mode == "search") return search(folder);
    if (mode == "sustained") return sustained();
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator(); // as the program does
    // The path goes into the environment because runModes starts each mode as a child process,
    // which inherits it. The children then share one data folder instead of each generating their
    // own.
    if (argc == 1 || qEnvironmentVariableIsSet("PALVERO_BENCH_FOLDER")) qputenv("PALVERO_BENCH_FOLDER", dataFolder().toLocal8Bit());
    return runModes(argc, argv, {"load", "search", "sustained"}, runMode);
}
