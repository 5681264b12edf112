#include "app_state.h"

#include "shell_logic.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QScreen>

namespace palvero::ui {

AppState::AppState(QObject *parent) : QObject(parent)
{
    // Until the desktop's own preference is read, a dark window palette means a dark desktop.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        _dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void AppState::setRunning(const QString &ownName, const QString &fingerprint)
{
    _started = true;
    _ownName = ownName;
    _fingerprint = fingerprint;
    Q_EMIT changed();
}

void AppState::setFailed(const QString &errorText)
{
    _errorText = errorText.isEmpty() ? QStringLiteral(" ") : errorText;
    Q_EMIT changed();
}

void AppState::setDark(bool dark)
{
    _dark = dark;
    Q_EMIT changed();
}

QString AppState::advice() const { return adviceText(adviceFor(_errorText)); }

namespace {
QSize startSize()
{
    const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    if (!screen) return startupWindowSize(std::nullopt, 1);
    const qreal ratio = screen->devicePixelRatio();
    return startupWindowSize(QSize(int(screen->size().width() * ratio), int(screen->size().height() * ratio)), ratio);
}
} // namespace

int AppState::windowWidth() const { return startSize().width(); }
int AppState::windowHeight() const { return startSize().height(); }

void AppState::copyText(const QString &text)
{
    if (auto *clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

bool loadRootWindow(QQmlApplicationEngine &engine, AppState *state)
{
    static const bool styled = [] {
        QQuickStyle::setStyle(QStringLiteral("Material")); // once, before any control is loaded
        return true;
    }();
    (void)styled;
    engine.rootContext()->setContextProperty(QStringLiteral("app"), state);
    engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    return !engine.rootObjects().isEmpty();
}

} // namespace palvero::ui
