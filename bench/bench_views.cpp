// The chat screens under load, on the display in $DISPLAY (run with xvfb-run):
//   open    opening a conversation of 10,000 items, to its first frame
//   search  keystrokes in the sidebar's search over 200,000 stored items, each to its frame
//   idle    the real program with 50 conversations of 4,000 items, resident memory when idle
//   unlock  a password check on the lock curtain, the longest gap between frames meanwhile
//   events  processor time per incoming text, per second of a transfer's progress, per new peer
#include "base/allocator.h"
#include "base/clock.h"
#include "crypto/app_lock.h"
#include "ui/app_state.h"
#include "ui/lock_gate.h"
#include "ui/screens.h"
#include "bench_data.h"
#include "bench_util.h"
#include "loopback_node.h"
#include "program_run.h"
#include "node_test_access.h"
#include "store/store.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <atomic>
#include <ctime>

using namespace palvero;
using namespace palvero::bench;

namespace {

// A node over `folder` shown in the real root window.
struct Screen {
    std::shared_ptr<ChatStore> store;
    std::unique_ptr<ChatNode> node;
    std::unique_ptr<ui::Screens> model;
    ui::AppState state;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    std::atomic<qint64> swappedNs {0};
    QElapsedTimer clock;

    explicit Screen(const QString &folder)
    {
        clock.start();
        store = std::make_shared<ChatStore>(folder);
        AppSettings settings;
        settings.onboarded = true;
        node = std::make_unique<ChatNode>(folder + "/downloads", Identity::generate("Bench"), folder + "/identity.json", settings,
                                          store, test::loopbackNodeOptions(0, false));
        run(node->start());
        model = std::make_unique<ui::Screens>(node.get());
        ui::loadRootWindow(engine, &state);
        model->provideTo(engine);
        window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { swappedNs = clock.nsecsElapsed(); },
                         Qt::DirectConnection);
        window->resize(1100, 720);
        window->show();
        state.setRunning("Bench", "");
        settle();
    }
    ~Screen()
    {
        delete window;
        run(node->stop());
    }
    void settle(int ms = 500) { loop::waitFor([] { return false; }, ms); }
    // Milliseconds from `action` to the next frame on screen.
    double toFrame(const std::function<void()> &action)
    {
        settle(100);
        const qint64 before = clock.nsecsElapsed();
        swappedNs = 0;
        action();
        loop::waitFor([&] { return swappedNs.load() > before; }, 5000);
        return (swappedNs.load() - before) / 1e6;
    }
};

int open()
{
    QTemporaryDir dir;
    makeFolder(dir.path(), 1, 10000);
    Screen s(dir.path());
    const int n = int(s.node->messages(conv(0)).size());
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        times.push_back(s.toFrame([&] { s.model->conversation().open(conv(0)); }));
        s.toFrame([&] { s.model->conversation().close(); });
    }
    std::sort(times.begin(), times.end());
    std::printf("open a conversation of %d items to its first frame: median %.0f ms, worst %.0f ms   goal <= 40 ms %s\n", n,
                times[2], times.back(), times[2] <= 40 ? "PASS" : "FAIL");
    return 0;
}

int search()
{
    QTemporaryDir dir;
    makeFolder(dir.path(), 50, 4000);
    Screen s(dir.path());
    size_t items = 0;
    for (const QString &id : s.store->chats.keys()) items += s.store->chats.find(id)->size();
    auto *field = s.window->findChild<QQuickItem *>("search");
    field->forceActiveFocus();
    double oneLetterWorst = 0, fullWorst = 0;
    for (int round = 0; round < 3; ++round) {
        for (const char *word : {"hop", "khach", "bao"}) {
            s.toFrame([&] { field->setProperty("text", ""); });
            oneLetterWorst = std::max(oneLetterWorst, s.toFrame([&] { QTest::keyClick(s.window, word[0]); }));
            // The second letter makes the first full search (the cache holds the previous query only).
            fullWorst = std::max(fullWorst, s.toFrame([&] { QTest::keyClick(s.window, word[1]); }));
            fullWorst = std::max(fullWorst, s.toFrame([&] { QTest::keyClick(s.window, word[2]); }));
        }
    }
    std::printf("search over %zu items, keystroke to frame: one letter worst %.0f ms   limit 50 ms %s; full search worst %.0f ms   goal <= 40 ms %s\n",
                items, oneLetterWorst, oneLetterWorst <= 50 ? "PASS" : "FAIL", fullWorst, fullWorst <= 40 ? "PASS" : "FAIL");
    return 0;
}

int idle()
{
    QTemporaryDir home;
    makeFolder(home.filePath("data/Palvero/default/data"), 50, 4000);
    Namespace ns;
    ProgramRun program(home.path(), ns);
    if (program.waitForFirstFrame(30000) == 0) {
        std::fprintf(stderr, "no frame reported: %s\n", program.errors().constData());
        return 1;
    }
    loop::waitFor([] { return false; }, 10000);
    const long kb = program.rssKb();
    std::printf("idle with 50 conversations of 4,000 items: %.1f MB resident   goal <= 120 MB %s\n", kb / 1024.0,
                kb <= 120 * 1024 ? "PASS" : "FAIL");
    return kb > 0 ? 0 : 1;
}

int unlock()
{
    QTemporaryDir dir;
    makeFolder(dir.path(), 1, 10);
    Screen s(dir.path());
    const AppLock::Verifier v = run(AppLock::create("mật khẩu"));
    AppSettings settings = s.node->settings();
    settings.lockHash = v.hash;
    settings.lockSalt = v.salt;
    run(s.node->applySettings(settings));
    ui::LockGate gate(s.node.get());
    s.state.setLock(&gate);
    gate.unlock("mật khẩu"); // it starts locked; each round below locks again
    loop::waitFor([&] { return !gate.locked(); }, 10000);
    s.settle();
    // Something on screen changes all the time, as an animation would: every frame asked for
    // should come; a check that held the loop would show as a long gap.
    std::vector<qint64> frames;
    QObject::connect(s.window, &QQuickWindow::frameSwapped, s.window, [&] { frames.push_back(s.clock.nsecsElapsed()); },
                     Qt::DirectConnection);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, s.window, [&] { s.window->update(); });
    ticker.start(8);
    s.settle(300);
    double worstGap = 0, worstCheck = 0;
    for (int i = 0; i < 5; ++i) {
        gate.lock();
        const qint64 start = s.clock.nsecsElapsed();
        gate.unlock("mật khẩu");
        loop::waitFor([&] { return !gate.locked(); }, 10000);
        const qint64 end = s.clock.nsecsElapsed();
        worstCheck = std::max(worstCheck, (end - start) / 1e6);
        qint64 last = start;
        for (qint64 f : frames)
            if (f > start && f <= end) {
                worstGap = std::max(worstGap, (f - last) / 1e6);
                last = f;
            }
        worstGap = std::max(worstGap, (end - last) / 1e6);
    }
    ticker.stop();
    std::printf("password check on the lock curtain: %.0f ms per check (one PBKDF2, %d iterations); longest gap between "
                "frames during a check %.0f ms   limit 50 ms\n",
                worstCheck, AppLock::kIterations, worstGap);
    s.state.setLock(nullptr);
    return 0;
}

double processCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Processor time the window spends while `step` runs `n` times, each followed by `gapMs` of the
// loop, less what the same stretch costs idle.
double cpuPerStep(Screen &s, int n, int gapMs, const std::function<void(int)> &step)
{
    s.settle(300);
    const double idle0 = processCpuMs();
    s.settle(n * gapMs);
    const double idle = processCpuMs() - idle0;
    const double busy0 = processCpuMs();
    for (int i = 0; i < n; ++i) {
        step(i);
        s.settle(gapMs);
    }
    return (processCpuMs() - busy0 - idle) / n;
}

void addContacts(ChatNode &node, int n)
{
    for (int i = 0; i < n; ++i) node.addContact(QString("%1").arg(i + 100000, 40, 16, QChar('c')), QString("Đồng nghiệp %1").arg(i));
}

// What the screens cost per event once the events name what changed: an incoming text in the open
// conversation, a file's progress in it, a new peer; beside it, the full rebuild of the three lists
// that every change used to cost.
int events()
{
    struct Layout {
        const char *what;
        int histories, items;
    };
    for (const Layout &l : {Layout {"open conversation of 2,000 items (100 histories, 200,000 items)", 100, 2000},
                            Layout {"open conversation of 200,000 items", 1, 200000}}) {
        QTemporaryDir dir;
        makeFolder(dir.path(), l.histories, l.items);
        Screen s(dir.path());
        addContacts(*s.node, 2000 - l.histories);
        s.model->conversation().open(conv(0));
        // The first change folds the made-up journals (longer than the store ever lets them grow)
        // into snapshots: done before measuring.
        NodeTestAccess::inside(*s.node).receiveText(conv(0), QUuid::createUuid().toString(QUuid::WithoutBraces), clock::nowMs(), "trước", true);
        run(s.node->store().flush());
        s.settle(1500);
        // The node and the models react at once; Qt Quick lays out and draws the frame after.
        double handling = 0;
        int textFrames = 0;
        const QMetaObject::Connection counting = QObject::connect(s.window, &QQuickWindow::frameSwapped, s.window,
                                                                  [&] { ++textFrames; }, Qt::DirectConnection);
        const double text = cpuPerStep(s, 40, 60, [&](int i) {
            if (i == 0) textFrames = 0;
            timespec a {}, b {};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            NodeTestAccess::inside(*s.node).receiveText(conv(0), QUuid::createUuid().toString(QUuid::WithoutBraces), clock::nowMs(),
                                 QString("tin mới số %1").arg(i), true);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            handling += (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
        });
        handling /= 40;
        QObject::disconnect(counting);
        const double frame = text - handling;
        auto *conversations = s.model->home().conversations();
        auto *contacts = s.model->home().contacts();
        auto *messages = s.model->conversation().messages();
        const double rebuild = cpuPerStep(s, 20, 60, [&](int) {
            conversations->refresh();
            contacts->refresh(QString());
            messages->refresh();
        });
        std::printf("%s, %d peers: processor time per incoming text %.2f ms   goal <= 1 ms %s; of it the node and the "
                    "models %.2f ms, Qt Quick's layout and drawing of the frame %.2f ms   (a full rebuild of the three "
                    "lists, as every change cost before: %.2f ms; %.1f frames per text)\n",
                    l.what, s.node->peerCount(), text, text <= 1 ? "PASS" : "FAIL", handling, frame, rebuild, textFrames / 40.0);
        if (l.histories != 100) continue;
        // A 500 MB file coming in: its progress moves with every chunk.
        ChatItem file;
        file.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        file.peer = conv(0);
        file.ts = clock::nowMs();
        file.file = FileInfo {"bản vẽ.zip", 500LL << 20, {}, {}, FileState::transferring, 0, Canceller::none, std::nullopt};
        file.status = MessageStatus::delivered;
        s.node->store().add(file);
        s.settle(500);
        qint64 done = 0;
        int frames = 0, roleChanges = 0;
        QElapsedTimer moving;
        QObject::connect(s.window, &QQuickWindow::frameSwapped, s.window, [&] { ++frames; }, Qt::DirectConnection);
        QObject::connect(s.model->conversation().messages(), &QAbstractItemModel::dataChanged, s.window,
                         [&] { ++roleChanges; });
        const double perMs = cpuPerStep(s, 3000, 1, [&](int i) {
            if (i == 0) {
                frames = roleChanges = 0;
                moving.start();
            }
            // The file's bytes spread over the steps, so it moves until the last one.
            done = std::min(done + (500LL << 20) / 3000, 500LL << 20);
            s.node->store().findForUpdate(conv(0), file.id)->file->transferred = done;
            NodeTestAccess::inside(*s.node).progressed(conv(0), file.id);
        });
        const double seconds = moving.elapsed() / 1000.0;
        const double share = perMs * 3000 / (seconds * 1000) * 100;
        std::printf("a 500 MB transfer's progress in the open chat: %.2f %% of a core   goal <= 2 %% %s   (%d row changes, "
                    "%d frames in %.1f s)\n",
                    share, share <= 2 ? "PASS" : "FAIL", roleChanges, frames, seconds);
        const double peer = cpuPerStep(s, 40, 200, [&](int i) {
            NodeTestAccess::inside(*s.node).admitPeer(QString("%1").arg(i + 900000, 40, 16, QChar('e')), QString("Người lạ %1").arg(i));
        });
        std::printf("a new peer with %d in the table: processor time %.2f ms   goal <= 2 ms %s\n", s.node->peerCount(), peer,
                    peer <= 2 ? "PASS" : "FAIL");
    }
    return 0;
}

int runMode(const QString &mode)
{
    if (mode == "events") return events();
    if (mode == "unlock") return unlock();
    if (mode == "open") return open();
    if (mode == "search") return search();
    if (mode == "idle") return idle();
    std::fprintf(stderr, "unknown mode %s\n", qPrintable(mode));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    tuneAllocator();
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_views needs a display: xvfb-run -a bench_views\n");
        return 2;
    }
    // As the program does on a machine without a graphics device.
    if (!QFileInfo::exists("/dev/dri")) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    return runModes(argc, argv, {"open", "search", "idle", "unlock", "events"}, runMode);
}
