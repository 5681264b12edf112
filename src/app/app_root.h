#pragma once
// The composition root: owns the running node and everything built around it (the window's
// engine, the screens' state objects, the lock, calls, updates, the desktop shell), makes them
// in order and takes them down in the reverse order.

#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace palvero {

class ChatNode;
class Diagnostics;
class Updates;

namespace ui {
class AppState;
class CallController;
class DesktopShell;
class DesktopWatcher;
class LockGate;
class MediaEngine;
class Screens;
class ShellPlatform;
} // namespace ui

class AppRoot {
public:
    AppRoot();
    ~AppRoot();

    // The window, when there is a screen; false when its views failed to load.
    bool openWindow();
    // Starts the node, then the screens around it; the error screen stays on failure. Answers the
    // exit code for a failure without a window, else 0.
    QCoro::Task<int> run();
    // Stops the node cleanly and ends the program; a second request while stopping is ignored.
    void quit();
    bool hasWindow() const { return _engine != nullptr; }
    void showRequested();

private:
    void _startScreens();
    void _startShell();
    QCoro::Task<void> _stopAndQuit();

    std::unique_ptr<ChatNode> _node;
    ui::AppState *_app = nullptr;
    ui::DesktopWatcher *_watcher = nullptr;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    QObject *_window = nullptr;
    std::unique_ptr<ui::Screens> _screens;
    std::unique_ptr<ui::LockGate> _lock;
    std::unique_ptr<Updates> _updates;
    std::unique_ptr<Diagnostics> _diagnostics;
    std::unique_ptr<ui::MediaEngine> _media;
    std::unique_ptr<ui::CallController> _calls;
    std::unique_ptr<ui::ShellPlatform> _platform;
    std::unique_ptr<ui::DesktopShell> _shell;
    bool _stopping = false;
};

} // namespace palvero
