// The palvero executable: creates the application object and hands over to the App library.

#include "app/main.h"
#include "ui/desktop_services.h"
#include "desktop_platform.h"
#include "gst_media_engine.h"

#include <QQuickWindow>

#include <QApplication>
#include <QDir>
#include <QFileDialog>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Closing the window must not end the program: it keeps running for incoming messages.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationName(QStringLiteral("Palvero"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PALVERO_VERSION));
    // Desktops match the window to palvero.desktop by this name (icon and name in the taskbar).
    QGuiApplication::setDesktopFileName(QStringLiteral("palvero"));
    palvero::ui::setShellPlatformFactory([](QObject *window, std::function<void()> show, std::function<void()> quit) {
        return std::make_unique<palvero::launcher::DesktopPlatform>(qobject_cast<QQuickWindow *>(window), show, quit);
    });
    // Calls through GStreamer; PALVERO_TEST_MEDIA swaps camera and microphone for a test picture
    // and tone (machines without devices, demonstrations).
    palvero::ui::setMediaEngineFactory([] {
        const bool test = qEnvironmentVariableIsSet("PALVERO_TEST_MEDIA");
        return std::make_unique<palvero::launcher::GstMediaEngine>(test ? palvero::launcher::GstEngineOptions::testSources()
                                                                         : palvero::launcher::GstEngineOptions());
    });
    // The system's own file dialogs (through the desktop's portal or theme where it offers one).
    palvero::ui::setFileChooser({
        [](const QString &title, const QString &suggested) { return QFileDialog::getSaveFileName(nullptr, title, suggested); },
        [](const QString &title) { return QFileDialog::getOpenFileName(nullptr, title, QDir::homePath()); },
        [](const QString &title) { return QFileDialog::getOpenFileNames(nullptr, title, QDir::homePath()); },
    });
    return palvero::main();
}
