#include "ui/desktop_services.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>

namespace palvero::ui {

namespace {
constexpr int kDbusTimeoutMs = 1500;

bool showItemOverDbus(const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, kDbusTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}
// xdg-open tells by its exit code when nothing takes the file or folder; QDesktopServices starts it
// detached and cannot. Without a parent, so that quitting never ends a viewer it started.
bool openWithXdgOpen(const QString &path, std::function<void()> failed)
{
    auto *process = new QProcess;
    QObject::connect(process, &QProcess::finished, process, [process, failed](int code, QProcess::ExitStatus status) {
        if ((status != QProcess::NormalExit || code != 0) && failed) failed();
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, path](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        QDesktopServices::openUrl(QUrl::fromLocalFile(path)); // no xdg-utils: Qt's own way
        process->deleteLater();
    });
    process->start(QStringLiteral("xdg-open"), {path});
    return true;
}
} // namespace

DesktopOpeners DesktopOpeners::system()
{
    return {[](const QUrl &url) { return QDesktopServices::openUrl(url); }, showItemOverDbus, openWithXdgOpen};
}

namespace {
FileChooser &chooser()
{
    // Built on first use, so setting the choosers does not depend on the order in which static
    // objects are initialised.
    static FileChooser c;
    return c;
}
} // namespace

void setFileChooser(FileChooser c) { chooser() = std::move(c); }
const FileChooser &fileChooser() { return chooser(); }

bool openPath(const QString &path, std::function<void()> failed, const DesktopOpeners &via)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (via.openLocal) return via.openLocal(absolute, std::move(failed));
    const bool started = via.openUrl(QUrl::fromLocalFile(absolute));
    if (!started && failed) failed();
    return started;
}

bool revealPath(const QString &path, std::function<void()> failed, const DesktopOpeners &via)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (via.showItem(absolute)) return true;
    return openPath(QFileInfo(absolute).absolutePath(), std::move(failed), via);
}

bool openLink(const QString &text, const DesktopOpeners &via)
{
    // Strict parsing rejects malformed text instead of repairing it into some other address.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    // Text in a message is a peer's: only web links, never a file, a script or a custom handler.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) return false;
    return via.openUrl(url);
}

std::optional<bool> darkFromColorScheme(uint value)
{
    if (value == 1) return true;
    if (value == 2) return false;
    return std::nullopt;
}

namespace {
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Settings values come wrapped once or twice in variants depending on the portal version.
uint unwrapUint(QVariant v)
{
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    // A value that is not a number becomes 0, which darkFromColorScheme reads as no preference.
    return v.toUInt();
}
} // namespace

DesktopWatcher::DesktopWatcher(QObject *parent) : QObject(parent)
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        QDBusMessage read = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, QStringLiteral("Read"));
        read << kAppearance << kColorScheme;
        // Asked without waiting: the first frame must not hang on a slow portal.
        auto *pending = new QDBusPendingCallWatcher(session.asyncCall(read, kDbusTimeoutMs), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            // An error, a timeout or an empty answer leaves the preference unset.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
            const std::optional<bool> dark = darkFromColorScheme(unwrapUint(reply.arguments().first()));
            // Screens are told only of real changes, so a reply of "no preference" at the start
            // emits nothing.
            if (dark == _prefersDark) return;
            _prefersDark = dark;
            Q_EMIT prefersDarkChanged();
        });
        // The string-based SLOT is matched at run time: renaming the slot or changing its
        // parameters still compiles but the signal no longer arrives.
        session.connect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                        SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    }
    // logind lives on the system bus, so wake-ups work even when the session bus is unavailable.
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected())
        system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                       SLOT(onPrepareForSleep(bool)));
}

void DesktopWatcher::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    // The portal sends this signal for every setting it exposes.
    if (ns != kAppearance || key != kColorScheme) return;
    const std::optional<bool> dark = darkFromColorScheme(unwrapUint(value.variant()));
    if (dark == _prefersDark) return;
    _prefersDark = dark;
    Q_EMIT prefersDarkChanged();
}

void DesktopWatcher::onPrepareForSleep(bool sleeping)
{
    // logind sends true before sleeping and false after waking; only the second matters here.
    if (!sleeping) Q_EMIT resumed();
}

} // namespace palvero::ui
