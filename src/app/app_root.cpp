#include "app/app_root.h"

#include "app/diagnostics.h"
#include "app/main.h"
#include "app/updater.h"
#include "base/app_log.h"
#include "base/errors.h"
#include "crypto/identity.h"
#include "node/chat_node.h"
#include "ui/app_state.h"
#include "ui/call_controller.h"
#include "ui/desktop_services.h"
#include "ui/desktop_shell.h"
#include "ui/lock_gate.h"
#include "ui/screens.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace palvero {

namespace {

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

} // namespace

AppRoot::AppRoot() = default;

AppRoot::~AppRoot()
{
    // The views first, while everything they read still exists; the node last.
    _shell.reset();
    _platform.reset();
    _engine.reset();
    _calls.reset();
    _media.reset();
    _diagnostics.reset();
    _updates.reset();
    _lock.reset();
    _screens.reset();
    _node.reset();
    delete _watcher;
    delete _app;
}

bool AppRoot::openWindow()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return true;
    // Without a graphics device OpenGL is emulated on the CPU, which costs some 80 MB and draws
    // no faster than Qt Quick's own rasteriser.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && !QFileInfo::exists(QStringLiteral("/dev/dri")))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    _app = new ui::AppState;
    _watcher = new ui::DesktopWatcher;
    // The desktop's stated preference wins over the palette guess, and is followed live.
    QObject::connect(_watcher, &ui::DesktopWatcher::prefersDarkChanged, _app, [this] {
        if (_watcher->prefersDark()) _app->setDark(*_watcher->prefersDark());
    });
    _engine = std::make_unique<QQmlApplicationEngine>();
    QObject::connect(_engine.get(), &QQmlEngine::warnings, [](const QList<QQmlError> &errors) {
        for (const QQmlError &e : errors) AppLog::error(QStringLiteral("Lỗi giao diện: ") + e.toString());
    });
    if (!ui::loadRootWindow(*_engine, _app)) return false;
    QObject::connect(_app, &ui::AppState::closeRequested, _app, [this] {
        if (_shell)
            _shell->onWindowClose();
        else
            guarded(_stopAndQuit()); // nothing keeps the program reachable without the shell
    });
    QObject::connect(_app, &ui::AppState::quitRequested, _app, [this] { quit(); }); // "Thoát Palvero", Ctrl+Q
    if (!_engine->rootObjects().isEmpty()) _window = _engine->rootObjects().first();
    reportFirstFrame(qobject_cast<QQuickWindow *>(_window));
    return true;
}

void AppRoot::showRequested()
{
    if (!_app) return;
    // A window taken away from outside (its X window destroyed) is shown visible but never
    // exposed: make it anew, or "show" would bring back nothing.
    if (auto *w = qobject_cast<QWindow *>(_window); w && w->isVisible() && !w->isExposed() && w->visibility() != QWindow::Minimized)
        w->destroy();
    Q_EMIT _app->showRequested();
}

void AppRoot::quit()
{
    // A signal, or a quit from anywhere else, during quitting from the tray must not stop the
    // node a second time.
    if (_shell)
        guarded(_shell->quit());
    else
        guarded(_stopAndQuit());
}

QCoro::Task<void> AppRoot::_stopAndQuit()
{
    // A second request while the first is stopping the node must not end the process early.
    if (_stopping) co_return;
    _stopping = true;
    if (_node) {
        QCoro::Task<void> stopping = _node->stop();
        co_await stopping;
    }
    QCoreApplication::exit(0);
}

void AppRoot::_startScreens()
{
    ChatNode *node = _node.get();
    _screens = std::make_unique<ui::Screens>(node);
    _lock = std::make_unique<ui::LockGate>(node);
    _updates = std::make_unique<Updates>(node);
    _updates->quit = [this] { _app->requestQuit(); };
    QObject::connect(_updates.get(), &Updates::notice, _app, &ui::AppState::toast);
    _diagnostics = std::make_unique<Diagnostics>(node);
    _media = ui::createMediaEngine();
    _calls = std::make_unique<ui::CallController>(node, _media.get());
    QObject::connect(_calls.get(), &ui::CallController::notice, _app, &ui::AppState::toast);
    _lock->setCallCheck([this] { return _calls->inCall(); });
    _screens->provideTo(*_engine);
    _app->setLock(_lock.get());
    _app->setCalls(_calls.get());
    _app->setUpdates(_updates.get());
    _app->setDiagnostics(_diagnostics.get());
}

void AppRoot::_startShell()
{
    ChatNode *node = _node.get();
    _platform = ui::shellPlatformFactory()(
        _window, [this] { _platform->showWindow(); }, [this] { guarded(_shell->quit()); });
    _shell = std::make_unique<ui::DesktopShell>(node, _platform.get());
    if (_lock) {
        _shell->setLock([this] { _lock->lock(); });
        _shell->setLockedCheck([this] { return _lock->locked(); });
    }
    ui::DesktopShell *shell = _shell.get();
    QObject::connect(shell, &ui::DesktopShell::quitFinished, [] { QCoreApplication::exit(0); });
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, shell, [shell](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) shell->onWindowActivated();
    });
    if (_watcher) QObject::connect(_watcher, &ui::DesktopWatcher::resumed, shell, [shell] { guarded(shell->onResumed()); });
    if (_app) QObject::connect(shell, &ui::DesktopShell::openRequested, _app, &ui::AppState::openRequested);
    // The notification's buttons act only on the call that still rings.
    const auto ringing = [this](const QString &cid) {
        const auto call = _node->currentCall();
        return _calls && call && call->cid == cid && call->state == CallState::ringing;
    };
    QObject::connect(shell, &ui::DesktopShell::answerRequested, shell, [this, ringing](const QString &cid) {
        if (ringing(cid)) _calls->accept();
    });
    QObject::connect(shell, &ui::DesktopShell::declineRequested, shell, [this, ringing](const QString &cid) {
        if (ringing(cid)) _calls->decline();
    });
    if (_screens) {
        ui::ConversationState *conversation = &_screens->conversation();
        QObject::connect(shell, &ui::DesktopShell::appForeground, conversation, &ui::ConversationState::markReadIfSeen);
        conversation->setVisibilityCheck([this] { return _platform->windowVisibleAndFocused(); });
    }
    if (node->settings().startMinimised) _shell->hideAtStart();
}

QCoro::Task<int> AppRoot::run()
{
    std::exception_ptr failure;
    try {
        QCoro::Task<std::unique_ptr<ChatNode>> starting = _startNode();
        _node = co_await starting;
        const Identity &id = _node->identity();
        qCInfo(lcApp).noquote() << QStringLiteral("Khởi động xong, cổng %1, id %2").arg(_node->port()).arg(id.id());
        std::printf("%s\n%s\n", qPrintable(id.id()), qPrintable(fingerprint(id.id())));
        std::fflush(stdout);
        if (_engine) _startScreens();
        if (_window && ui::shellPlatformFactory()) _startShell();
        if (_app) _app->setRunning(id.name(), fingerprint(id.id()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        AppLog::error(QStringLiteral("Không khởi động được"), failure);
        std::fprintf(stderr, "Palvero chưa mở được: %s\n", qPrintable(errorText(failure)));
        QCoro::Task<void> logStop = AppLog::stop();
        co_await logStop;
        if (_app) {
            // The error screen stays until the user quits the ordinary way.
            _app->setFailed(errorText(failure));
            co_return 0;
        }
        co_return 1;
    }
    co_return 0;
}

} // namespace palvero
