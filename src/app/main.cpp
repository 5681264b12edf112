#include "app/main.h"
#include "app/diagnostics.h"
#include "app/updater.h"
#include "ui/lock_gate.h"

#include "base/allocator.h"
#include "base/app_log.h"
#include "base/errors.h"
#include "base/profile.h"
#include "crypto/identity.h"
#include "node/chat_node.h"
#include "ui/app_state.h"
#include "ui/call_controller.h"
#include "ui/desktop_services.h"
#include "ui/desktop_shell.h"
#include "ui/node_model.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <atomic>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace palvero {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// SIGINT, SIGTERM and SIGHUP reach the event loop through a pipe and stop the node cleanly.
void installSignalHandlers(const std::function<void()> &onStop)
{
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
        notifier->setEnabled(false);
        onStop();
    });
}

std::unique_ptr<ChatNode> runningNode;
ui::AppState *appState = nullptr;
QObject *rootWindow = nullptr;
std::unique_ptr<ui::ShellPlatform> platform;
ui::DesktopShell *shell = nullptr;
ui::DesktopWatcher *watcher = nullptr;
ui::NodeModel *nodeModel = nullptr;
std::unique_ptr<ui::MediaEngine> mediaEngine;
ui::CallController *calls = nullptr;
ui::LockGate *lockGate = nullptr;
QQmlApplicationEngine *rootEngine = nullptr;

// Errors of background work that nothing else caught.
void guarded(QCoro::Task<void> task)
{
    [](QCoro::Task<void> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            AppLog::error(QStringLiteral("Lỗi ngoài giao diện"), std::current_exception());
        }
    }(std::move(task));
}

void installErrorHooks(QQmlApplicationEngine *engine)
{
    if (engine)
        QObject::connect(engine, &QQmlEngine::warnings, [](const QList<QQmlError> &errors) {
            for (const QQmlError &e : errors) AppLog::error(QStringLiteral("Lỗi giao diện: ") + e.toString());
        });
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

// For the start-up benchmark: the monotonic time of the first frame on screen.
void reportFirstFrame(QQuickWindow *window)
{
    if (!window || !qEnvironmentVariableIsSet("PALVERO_REPORT_FIRST_FRAME")) return;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [] {
            static std::atomic_bool reported {false};
            if (reported.exchange(true)) return;
            timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("first-frame-ns %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
        },
        Qt::DirectConnection); // swapped on the render thread
}

QCoro::Task<void> stopAndQuit()
{
    // A second request while the first is stopping the node must not end the process early.
    static bool stopping = false;
    if (stopping) co_return;
    stopping = true;
    if (runningNode) {
        QCoro::Task<void> stopping = runningNode->stop();
        co_await stopping;
    }
    QCoreApplication::exit(0);
}

QCoro::Task<int> run()
{
    std::exception_ptr failure;
    try {
        QCoro::Task<std::unique_ptr<ChatNode>> starting = _startNode();
        runningNode = co_await starting;
        const Identity &id = runningNode->identity();
        AppLog::info(QStringLiteral("Khởi động xong, cổng %1, id %2").arg(runningNode->port()).arg(id.id()));
        std::printf("%s\n%s\n", qPrintable(id.id()), qPrintable(fingerprint(id.id())));
        std::fflush(stdout);
        if (appState) {
            nodeModel = new ui::NodeModel(runningNode.get(), appState);
            if (rootEngine) {
                rootEngine->addImageProvider(QStringLiteral("avatar"), new ui::AvatarImages(nodeModel->avatarFiles()));
                rootEngine->rootContext()->setContextProperty(QStringLiteral("diagnostics"),
                                                              new Diagnostics(runningNode.get(), appState));
                lockGate = new ui::LockGate(runningNode.get(), appState);
                rootEngine->rootContext()->setContextProperty(QStringLiteral("lockGate"), lockGate);
                auto *updates = new Updates(runningNode.get(), appState);
                updates->quit = [] { appState->requestQuit(); };
                QObject::connect(updates, &Updates::notice, appState, &ui::AppState::toast);
                rootEngine->rootContext()->setContextProperty(QStringLiteral("updates"), updates);
                mediaEngine = ui::createMediaEngine();
                calls = new ui::CallController(runningNode.get(), mediaEngine.get(), appState);
                QObject::connect(calls, &ui::CallController::notice, appState, &ui::AppState::toast);
                rootEngine->rootContext()->setContextProperty(QStringLiteral("calls"), calls);
                lockGate->setCallCheck([] { return calls && calls->inCall(); });
                rootEngine->rootContext()->setContextProperty(QStringLiteral("node"), nodeModel);
            }
        }
        if (rootWindow && ui::shellPlatformFactory()) {
            platform = ui::shellPlatformFactory()(
                rootWindow, [] { platform->showWindow(); }, [] { guarded(shell->quit()); });
            shell = new ui::DesktopShell(runningNode.get(), platform.get(), QCoreApplication::instance());
            if (lockGate) {
                shell->setLock([] { lockGate->lock(); });
                shell->setLockedCheck([] { return lockGate->locked(); });
            }
            QObject::connect(shell, &ui::DesktopShell::quitFinished, [] { QCoreApplication::exit(0); });
            QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, shell, [](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) shell->onWindowActivated();
            });
            if (watcher)
                QObject::connect(watcher, &ui::DesktopWatcher::resumed, shell, [] { guarded(shell->onResumed()); });
            QObject::connect(shell, &ui::DesktopShell::openRequested, appState, &ui::AppState::openRequested);
            // The notification's buttons act only on the call that still rings.
            const auto ringing = [](const QString &cid) {
                const auto call = runningNode->currentCall();
                return calls && call && call->cid == cid && call->state == CallState::ringing;
            };
            QObject::connect(shell, &ui::DesktopShell::answerRequested, shell, [ringing](const QString &cid) {
                if (ringing(cid)) calls->accept();
            });
            QObject::connect(shell, &ui::DesktopShell::declineRequested, shell, [ringing](const QString &cid) {
                if (ringing(cid)) calls->decline();
            });
            QObject::connect(shell, &ui::DesktopShell::appForeground, nodeModel, &ui::NodeModel::markReadIfSeen);
            nodeModel->setVisibilityCheck([] { return platform->windowVisibleAndFocused(); });
            if (runningNode->settings().startMinimised) shell->hideAtStart();
        }
        if (appState) appState->setRunning(id.name(), fingerprint(id.id()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        AppLog::error(QStringLiteral("Không khởi động được"), failure);
        std::fprintf(stderr, "Palvero chưa mở được: %s\n", qPrintable(errorText(failure)));
        QCoro::Task<void> logStop = AppLog::stop();
        co_await logStop;
        if (appState) {
            // The error screen stays until the user quits the ordinary way.
            appState->setFailed(errorText(failure));
            co_return 0;
        }
        co_return 1;
    }
    co_return 0;
}

} // namespace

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
    return QStringLiteral("palvero-") + QString::fromLatin1(QCryptographicHash::hash(profileDir.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// One running copy per profile: two would write the same store and lose messages. A second
// launch asks the first to show its window and leaves.
std::unique_ptr<QLockFile> claimProfile(const QString &profileDir)
{
    QDir().mkpath(profileDir);
    auto lock = std::make_unique<QLockFile>(QDir(profileDir).filePath(QStringLiteral("palvero.lock")));
    if (lock->tryLock(0)) return lock;
    QLocalSocket socket;
    socket.connectToServer(instanceName(profileDir));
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
    int code = 0;
    std::unique_ptr<QQmlApplicationEngine> engine;
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // Without a graphics device OpenGL is emulated on the CPU, which costs some 80 MB and
        // draws no faster than Qt Quick's own rasteriser.
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && !QFileInfo::exists(QStringLiteral("/dev/dri")))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        appState = new ui::AppState(QCoreApplication::instance());
        watcher = new ui::DesktopWatcher(QCoreApplication::instance());
        // The desktop's stated preference wins over the palette guess, and is followed live.
        QObject::connect(watcher, &ui::DesktopWatcher::prefersDarkChanged, appState, [] {
            if (watcher->prefersDark()) appState->setDark(*watcher->prefersDark());
        });
        engine = std::make_unique<QQmlApplicationEngine>();
        rootEngine = engine.get();
        installErrorHooks(engine.get());
        if (!ui::loadRootWindow(*engine, appState)) return 1;
        QObject::connect(appState, &ui::AppState::closeRequested, [] {
            if (shell)
                shell->onWindowClose();
            else
                guarded(stopAndQuit()); // nothing keeps the program reachable without the shell
        });
        if (!engine->rootObjects().isEmpty()) rootWindow = engine->rootObjects().first();
        reportFirstFrame(qobject_cast<QQuickWindow *>(rootWindow));
        QObject::connect(&showRequests, &QLocalServer::newConnection, [&showRequests] {
            while (QLocalSocket *c = showRequests.nextPendingConnection()) {
                QObject::connect(c, &QLocalSocket::readyRead, c, [c] {
                    c->deleteLater();
                    if (!c->readAll().startsWith("show") || !appState) return;
                    // A window taken away from outside (its X window destroyed) is shown visible
                    // but never exposed: make it anew, or "show" would bring back nothing.
                    if (auto *w = qobject_cast<QWindow *>(rootWindow); w && w->isVisible() && !w->isExposed()
                                                                         && w->visibility() != QWindow::Minimized)
                        w->destroy();
                    Q_EMIT appState->showRequested();
                });
            }
        });
    }
    if (!engine) installErrorHooks(nullptr);
    // A signal, or a quit from anywhere else, during quitting from the tray must not stop the
    // node a second time.
    const auto cleanStop = [] {
        if (shell)
            guarded(shell->quit());
        else
            guarded(stopAndQuit());
    };
    installSignalHandlers(cleanStop);
    ui::QuitGuard quitGuard(cleanStop);
    if (appState) QObject::connect(appState, &ui::AppState::quitRequested, cleanStop); // "Thoát Palvero", Ctrl+Q
    QTimer::singleShot(0, [&code] {
        QCoro::connect(run(), QCoreApplication::instance(), [&code](int c) {
            code = c;
            if (c != 0) QCoreApplication::exit(c);
        });
    });
    const int exitCode = QCoreApplication::exec();
    delete shell;
    shell = nullptr;
    platform.reset();
    engine.reset();
    rootEngine = nullptr;
    delete nodeModel;
    nodeModel = nullptr;
    delete lockGate;
    lockGate = nullptr;
    runningNode.reset();
    return code != 0 ? code : exitCode;
}

} // namespace palvero
