#include "app/main.h"
#include "app/app_root.h"

#include "base/allocator.h"
#include "base/app_log.h"
#include "base/errors.h"
#include "base/profile.h"
#include "crypto/identity.h"
#include "node/chat_node.h"
#include "ui/desktop_shell.h"
#include "store/store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace palvero {

namespace {

int signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls and logging are not allowed but write() is. If the pipe
// is full the byte is dropped, which does no harm: unread bytes already wake the loop.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// SIGINT, SIGTERM and SIGHUP reach the event loop through a pipe and stop the node cleanly.
void installSignalHandlers(const std::function<void()> &onStop)
{
    // Without a pipe no handler is installed, and the signals keep their previous action.
    // O_NONBLOCK also lets the draining loop below end, since read() returns -1 on an empty pipe
    // instead of waiting.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [notifier, onStop] {
        char buf[16];
        while (::read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        // Disabled before the callback, so signals trigger onStop at most once; later ones only
        // leave bytes in the pipe.
        notifier->setEnabled(false);
        onStop();
    });
}

void installTerminateHook()
{
    std::set_terminate([] {
        const std::exception_ptr failure = std::current_exception();
        if (failure)
            AppLog::error(QStringLiteral("Lỗi không bắt được"), failure);
        else
            AppLog::error(QStringLiteral("Lỗi không bắt được"));
        AppLog::drain(); // the process ends right after: write the entry now
        std::abort();
    });
}

} // namespace

// Builds the node in dependency order: the log needs the store's folder, and the node needs the
// identity and the settings. The node is already started when the caller gets it, and an exception
// from any step reaches run().
QCoro::Task<std::unique_ptr<ChatNode>> _startNode()
{
    const ProfilePaths paths = ProfilePaths::fromEnvironment();
    QCoro::Task<Identity> loading = Identity::loadOrCreate(paths.identityFile, paths.defaultName);
    Identity identity = co_await loading;
    auto store = std::make_shared<ChatStore>(paths.dataDir);
    QCoro::Task<void> logStart = AppLog::start(store->folder());
    co_await logStart;
    QCoro::Task<AppSettings> settingsLoad = store->loadSettings();
    AppSettings settings = co_await settingsLoad;
    auto node = std::make_unique<ChatNode>(paths.downloadDir, identity, paths.identityFile, settings, store);
    QCoro::Task<void> starting = node->start();
    co_await starting;
    co_return node;
}

namespace {

QString instanceName(const QString &profileDir)
{
    // Hashing gives a short name without slashes: "palvero-" and 16 hex digits. The path is hashed
    // as written, so both copies must spell the profile folder the same way to meet.
    return QStringLiteral("palvero-") + QString::fromLatin1(QCryptographicHash::hash(profileDir.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// One running copy per profile: two would write the same store and lose messages. A second
// launch asks the first to show its window and leaves.
std::unique_ptr<QLockFile> claimProfile(const QString &profileDir)
{
    QDir().mkpath(profileDir);
    auto lock = std::make_unique<QLockFile>(QDir(profileDir).filePath(QStringLiteral("palvero.lock")));
    // Does not wait for the lock. The caller must keep the returned object, since destroying it
    // releases the profile.
    if (lock->tryLock(0)) return lock;
    QLocalSocket socket;
    socket.connectToServer(instanceName(profileDir));
    // Each wait is limited to two seconds. If the first copy is not listening yet, this one still
    // leaves without the lock.
    if (socket.waitForConnected(2000)) {
        socket.write("show\n");
        socket.waitForBytesWritten(2000);
    }
    return nullptr;
}

} // namespace

int main()
{
    tuneAllocator();
    const ProfilePaths paths = ProfilePaths::fromEnvironment();
    const std::unique_ptr<QLockFile> profileLock = claimProfile(paths.profileDir);
    if (!profileLock) {
        std::fprintf(stderr, "Palvero đang chạy sẵn với hồ sơ này; đã mở lại cửa sổ của nó.\n");
        return 0;
    }
    QLocalServer showRequests;
    QLocalServer::removeServer(instanceName(paths.profileDir));
    showRequests.listen(instanceName(paths.profileDir));
    installTerminateHook();
    AppRoot root;
    if (!root.openWindow()) return 1;
    if (root.hasWindow())
        QObject::connect(&showRequests, &QLocalServer::newConnection, [&showRequests, &root] {
            while (QLocalSocket *c = showRequests.nextPendingConnection()) {
                QObject::connect(c, &QLocalSocket::readyRead, c, [c, &root] {
                    c->deleteLater();
                    if (c->readAll().startsWith("show")) root.showRequested();
                });
            }
        });
    installSignalHandlers([&root] { root.quit(); });
    ui::QuitGuard quitGuard([&root] { root.quit(); });
    int code = 0;
    QTimer::singleShot(0, [&code, &root] {
        QCoro::connect(root.run(), QCoreApplication::instance(), [&code](int c) {
            code = c;
            if (c != 0) QCoreApplication::exit(c);
        });
    });
    const int exitCode = QCoreApplication::exec();
    return code != 0 ? code : exitCode;
}

} // namespace palvero
