#pragma once
// What the root window shows: the running node's own name and fingerprint, or the startup
// error with its advice.

#include "ui/app_services.h"
#include "ui/call_controller.h"
#include "ui/lock_gate.h"
#include "ui/theme.h"
#include "wire/protocol.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "ui/view_registry.h"

class QQmlApplicationEngine;

namespace palvero::ui {

class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool started READ started NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString advice READ advice NOTIFY changed)
    Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
    Q_PROPERTY(int windowWidth READ windowWidth CONSTANT)
    Q_PROPERTY(int windowHeight READ windowHeight CONSTANT)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(palvero::ui::ThemeState *theme READ theme CONSTANT)
    // The longest name of a person or a group that is kept.
    Q_PROPERTY(int maxName READ maxName CONSTANT)
    // The running node's services; null before it runs, and calls without a media engine.
    Q_PROPERTY(palvero::ui::LockGate *lock READ lock NOTIFY servicesChanged)
    Q_PROPERTY(palvero::ui::CallController *calls READ calls NOTIFY servicesChanged)
    Q_PROPERTY(palvero::ui::UpdateService *updates READ updates NOTIFY servicesChanged)
    Q_PROPERTY(palvero::ui::DiagnosticsService *diagnostics READ diagnostics NOTIFY servicesChanged)
public:
    explicit AppState(QObject *parent = nullptr);

    LockGate *lock() const { return _lock; }
    CallController *calls() const { return _calls; }
    UpdateService *updates() const { return _updates; }
    DiagnosticsService *diagnostics() const { return _diagnostics; }
    void setLock(LockGate *lock);
    void setCalls(CallController *calls);
    void setUpdates(UpdateService *updates);
    void setDiagnostics(DiagnosticsService *diagnostics);

    void setRunning(const QString &ownName, const QString &fingerprint);
    void setFailed(const QString &errorText);
    // Follows the desktop; the views blend to the new colours.
    void setDark(bool dark, bool animated = true);
    ThemeState *theme() { return &_theme; }

    static int maxName() { return kMaxDisplayName; }
    bool started() const { return _started; }
    bool failed() const { return _failed; }
    QString errorText() const { return _errorText; }
    QString advice() const;
    QString ownName() const { return _ownName; }
    QString fingerprint() const { return _fingerprint; }
    int windowWidth() const;
    int windowHeight() const;
    bool dark() const { return _theme.dark(); }

    Q_INVOKABLE void copyText(const QString &text);
    Q_INVOKABLE QString clipboardText() const;
    // A transient notice at the bottom of the window.
    Q_INVOKABLE void toast(const QString &text) { Q_EMIT toastRequested(text); }
    // The prompt's answer, trimmed; the error line when it is empty (it names the button).
    Q_INVOKABLE QString promptError(const QString &text, const QString &confirmLabel) const;
    Q_INVOKABLE QString formatTime(qint64 msSinceEpoch) const;
    Q_INVOKABLE bool openPath(const QString &path) const;
    Q_INVOKABLE bool revealPath(const QString &path) const;
    Q_INVOKABLE bool openLink(const QString &text) const;
    // The system's file dialogs; an empty text when cancelled.
    Q_INVOKABLE QString chooseSaveFile(const QString &title, const QString &suggestedPath) const;
    Q_INVOKABLE QString chooseOpenFile(const QString &title) const;
    Q_INVOKABLE QStringList chooseOpenFiles(const QString &title) const;
    // Until the tray exists, closing the window ends the program (cleanly), so it is never
    // left running out of reach.
    Q_INVOKABLE void requestQuit() { Q_EMIT quitRequested(); }
    // The window's close button; the shell decides (hide to the tray, or quit without one).
    Q_INVOKABLE void requestClose() { Q_EMIT closeRequested(); }

Q_SIGNALS:
    void changed();
    void servicesChanged();
    void quitRequested();
    void closeRequested();
    void showRequested(); // another launch of this profile wants the window
    void toastRequested(const QString &text);
    void openRequested(const QString &conversationId); // a notification was clicked

private:
    bool _started = false;
    bool _failed = false;
    ThemeState _theme;
    QString _errorText, _ownName, _fingerprint;
    QPointer<LockGate> _lock;
    QPointer<CallController> _calls;
    QPointer<UpdateService> _updates;
    QPointer<DiagnosticsService> _diagnostics;
};

// The views' App is the window's own state, not one the engine would make.
struct AppSingleton {
    Q_GADGET
    QML_FOREIGN(palvero::ui::AppState)
    QML_NAMED_ELEMENT(App)
    QML_SINGLETON
public:
    static AppState *create(QQmlEngine *engine, QJSEngine *) { return provided<AppState>(engine); }
};

// Loads the root window into `engine` with `state` as the views' App; false when QML failed to load.
bool loadRootWindow(QQmlApplicationEngine &engine, AppState *state);

} // namespace palvero::ui
