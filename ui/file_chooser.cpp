#include "ui/file_chooser.h"

#include "base/fileio.h"
#include "base/profile.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QUrl>
#include <QWindow>

namespace palvero::ui {

namespace {
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kChooser = QStringLiteral("org.freedesktop.portal.FileChooser");

// The request's answer arrives as a signal on an object of its own.
class Answer : public QObject {
    Q_OBJECT
public:
    QEventLoop loop;
    std::optional<uint> code;
    QStringList uris;
public Q_SLOTS:
    void response(uint response, const QVariantMap &results)
    {
        code = response;
        const QVariant value = results.value(QStringLiteral("uris"));
        uris = value.canConvert<QDBusArgument>() ? qdbus_cast<QStringList>(value.value<QDBusArgument>()) : value.toStringList();
        loop.quit();
    }
};

bool portalPresent(QDBusConnection &bus)
{
    QDBusConnectionInterface *names = bus.interface();
    if (!names) return false;
    if (names->isServiceRegistered(kPortal)) return true;
    const QDBusReply<QStringList> activatable =
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames")),
                 QDBus::Block, 2000);
    return activatable.isValid() && activatable.value().contains(kPortal);
}

// "x11:<window id>" lets the desktop keep the chooser above our window; elsewhere it goes without.
QString parentWindow()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return {};
    QWindow *w = QGuiApplication::focusWindow();
    if (!w && !QGuiApplication::topLevelWindows().isEmpty()) w = QGuiApplication::topLevelWindows().constFirst();
    if (!w || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    return QStringLiteral("x11:") + QString::number(w->winId(), 16);
}

QString folderFile() { return ProfilePaths::fromEnvironment().dataDir + QStringLiteral("/chooser-folder"); }
} // namespace

std::optional<QStringList> choosePortalFiles(const PortalChoice &choice)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !portalPresent(bus)) return std::nullopt;
    // The answer comes on a path made from our bus name and a token we pick: listen there first,
    // so an answer that comes at once is not missed.
    const QString token = QStringLiteral("palvero%1").arg(QRandomGenerator::global()->generate());
    const QString sender = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    Answer answer;
    if (!bus.connect(kPortal, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), &answer,
                     SLOT(response(uint, QVariantMap))))
        return std::nullopt;
    QVariantMap options {{QStringLiteral("handle_token"), token}, {QStringLiteral("modal"), true}};
    if (choice.multiple) options.insert(QStringLiteral("multiple"), true);
    if (!choice.folder.isEmpty()) options.insert(QStringLiteral("current_folder"), QFile::encodeName(choice.folder).append('\0'));
    if (choice.save && !choice.suggestedName.isEmpty()) options.insert(QStringLiteral("current_name"), choice.suggestedName);
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kChooser,
                                                       choice.save ? QStringLiteral("SaveFile") : QStringLiteral("OpenFile"));
    call << parentWindow() << choice.title << options;
    // Waits with the loop turning: the window keeps drawing, and a portal in this process answers.
    const QDBusMessage reply = bus.call(call, QDBus::BlockWithGui, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    if (!answer.code) answer.loop.exec();
    bus.disconnect(kPortal, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), &answer,
                   SLOT(response(uint, QVariantMap)));
    if (*answer.code == 2) return std::nullopt; // the portal failed: our own dialog instead
    QStringList paths;
    if (*answer.code == 0)
        for (const QString &uri : answer.uris)
            if (const QUrl url(uri); url.isLocalFile()) paths << url.toLocalFile();
    return paths;
}

QString lastChooserFolder()
{
    QFile f(folderFile());
    const QString folder = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.read(4096)).trimmed() : QString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void rememberChooserFolder(const QString &chosenPath)
{
    if (chosenPath.isEmpty()) return;
    const QString folder = QFileInfo(chosenPath).absolutePath();
    if (folder == lastChooserFolder()) return;
    try {
        writeFileAtomically(folderFile(), folder.toUtf8());
    } catch (const std::exception &) {
        // Only a convenience: the next chooser opens at home.
    }
}

} // namespace palvero::ui

#include "file_chooser.moc"
