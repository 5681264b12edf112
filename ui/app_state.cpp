#include "ui/app_state.h"
#include "ui/qr_code.h"
#include "ui/video_view.h"
#include "ui/view_registry.h"

#include "ui/desktop_services.h"
#include "ui/file_chooser.h"
#include "ui/shell_logic.h"

#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <memory>
#include <utility>

// The module's types, registered when the module is first imported.
void qml_register_types_Palvero();

namespace palvero::ui {

namespace {
// Until the desktop's own preference is known: a dark GTK theme or a dark window palette
// means a dark desktop.
bool paletteIsDark()
{
    // Matches both usual forms, for example "Adwaita:dark" and "Yaru-dark", in any letter case.
    const QString gtkTheme = qEnvironmentVariable("GTK_THEME").toLower();
    if (gtkTheme.endsWith(QLatin1String(":dark")) || gtkTheme.contains(QLatin1String("-dark"))) return true;
    // The palette is read only under a QGuiApplication; with a plain core application, or none,
    // the answer is light. Lightness runs from 0 to 255, so 128 splits it in half.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
           QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}
} // namespace

AppState::AppState(QObject *parent) : QObject(parent), _theme(paletteIsDark()) {}

void AppState::setRunning(const QString &ownName, const QString &fingerprint)
{
    _started = true;
    _ownName = ownName;
    _fingerprint = fingerprint;
    Q_EMIT changed();
}

void AppState::setFailed(const QString &errorText)
{
    _failed = true;
    _errorText = errorText;
    Q_EMIT changed();
}

void AppState::setDark(bool dark, bool animated)
{
    // Returning early spares the views a blend and a changed() signal when the desktop reports the
    // same preference again.
    if (dark == _theme.dark()) return;
    _theme.setDark(dark, animated);
    Q_EMIT changed();
}

QString AppState::promptError(const QString &text, const QString &confirmLabel) const
{
    return ui::promptError(text, confirmLabel);
}

QString AppState::formatTime(qint64 ms) const { return ui::formatTime(QDateTime::fromMSecsSinceEpoch(ms)); }
namespace {
// What the user reads when the desktop had nothing to open a folder or file with: where it is.
std::function<void()> sayWhereItIs(const AppState *state, const QString &path)
{
    return [self = QPointer<AppState>(const_cast<AppState *>(state)), path] {
        if (self)
            Q_EMIT self->toastRequested(QStringLiteral("Máy này chưa có chương trình nào mở được mục này. Nó nằm ở: %1")
                                            .arg(QDir::toNativeSeparators(path)));
    };
}
} // namespace

bool AppState::openPath(const QString &path) const { return ui::openPath(path, sayWhereItIs(this, path)); }
bool AppState::revealPath(const QString &path) const { return ui::revealPath(path, sayWhereItIs(this, path)); }
bool AppState::openLink(const QString &text) const { return ui::openLink(text); }

namespace {
// A busy pointer until the system's dialog is up: its first opening can take seconds. The
// dialog runs a loop of its own, which turns the pointer back as soon as it starts.
struct BusyUntilShown {
    // The timer's lambda holds its own reference to the flag, so it stays valid if the dialog call
    // returns and this object is gone before the timer fires.
    BusyUntilShown()
    {
        QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
        QTimer::singleShot(0, [b = busy] { restore(*b); });
    }
    ~BusyUntilShown() { restore(*busy); }
    static void restore(bool &busy)
    {
        // Override cursors form a stack, so each one set must be restored exactly once. The timer
        // and the destructor both come here, and exchange() lets only the first through.
        if (std::exchange(busy, false)) QGuiApplication::restoreOverrideCursor();
    }
    std::shared_ptr<bool> busy = std::make_shared<bool>(true);
};
} // namespace

// Every chooser opens where the last one ended: people send several files from one folder.
QString AppState::chooseSaveFile(const QString &title, const QString &suggestedPath) const
{
    if (!fileChooser().save) return {};
    const QString folder = lastChooserFolder();
    const QString start = folder.isEmpty() ? suggestedPath : folder + QLatin1Char('/') + QFileInfo(suggestedPath).fileName();
    BusyUntilShown busy;
    const QString path = fileChooser().save(title, start);
    rememberChooserFolder(path);
    return path;
}

QString AppState::chooseOpenFile(const QString &title) const
{
    if (!fileChooser().open) return {};
    const QString folder = lastChooserFolder();
    BusyUntilShown busy;
    const QString path = fileChooser().open(title, folder.isEmpty() ? QDir::homePath() : folder);
    rememberChooserFolder(path);
    return path;
}

QStringList AppState::chooseOpenFiles(const QString &title) const
{
    if (!fileChooser().openMany) return {};
    const QString folder = lastChooserFolder();
    BusyUntilShown busy;
    const QStringList paths = fileChooser().openMany(title, folder.isEmpty() ? QDir::homePath() : folder);
    rememberChooserFolder(paths.value(0));
    return paths;
}

// Worked out from the error text at each read, so it needs no field of its own and follows
// setFailed().
QString AppState::advice() const { return adviceText(adviceFor(_errorText)); }

namespace {
// Screen size in physical pixels: Qt reports it in device-independent units, so it is multiplied
// by the ratio. A 1536x864 screen at 1.25 becomes 1920x1080.
QSize startSize()
{
    const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    // No GUI application or no screen: the size is chosen without screen data, at ratio 1.
    if (!screen) return startupWindowSize(std::nullopt, 1);
    const qreal ratio = screen->devicePixelRatio();
    return startupWindowSize(QSize(int(screen->size().width() * ratio), int(screen->size().height() * ratio)), ratio);
}
} // namespace

void AppState::setLock(LockGate *lock)
{
    _lock = lock;
    Q_EMIT servicesChanged();
}

void AppState::setCalls(CallController *calls)
{
    _calls = calls;
    Q_EMIT servicesChanged();
}

void AppState::setUpdates(UpdateService *updates)
{
    _updates = updates;
    Q_EMIT servicesChanged();
}

void AppState::setDiagnostics(DiagnosticsService *diagnostics)
{
    _diagnostics = diagnostics;
    Q_EMIT servicesChanged();
}

int AppState::windowWidth() const { return startSize().width(); }
int AppState::windowHeight() const { return startSize().height(); }

void AppState::copyText(const QString &text)
{
    if (auto *clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QString AppState::clipboardText() const
{
    const auto *clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
}

namespace {
// Enter on a focused button, row, tab or switch does what Space does: office users press Enter.
// Text fields keep Enter for themselves, and a held Enter acts once.
class EnterActs : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        const auto *window = qobject_cast<QQuickWindow *>(watched);
        QQuickItem *item = window ? window->activeFocusItem() : nullptr;
        if (!item || !item->inherits("QQuickAbstractButton")) return false;
        if (key->isAutoRepeat()) return true;
        QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(item, &space);
        return true;
    }
};
} // namespace

bool loadRootWindow(QQmlApplicationEngine &engine, AppState *state)
{
    static const bool styled = [] {
        QQuickStyle::setStyle(QStringLiteral("Material")); // once, before any control is loaded
        // Named, so that the linker keeps the module's registration, which runs on its own.
        [[maybe_unused]] static void (*volatile registration)() = &qml_register_types_Palvero;
        return true;
    }();
    (void)styled;
    if (loadAppFonts()) QGuiApplication::setFont(QFont(QStringLiteral("BeVietnamPro")));
    if (!engine.imageProvider(QStringLiteral("qr"))) engine.addImageProvider(QStringLiteral("qr"), new QrImages);
    provide(engine, state);
    provide(engine, state->theme());
    // The node's screens are provided once it runs; the views that read them load only then.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Palvero/qml/Main.qml")));
    if (engine.rootObjects().isEmpty()) return false;
    if (auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()))
        window->installEventFilter(new EnterActs(window));
    return true;
}

} // namespace palvero::ui
