// The palvero executable: creates the application object and hands over to the App library.

#include "app/main.h"
#include "ui/desktop_services.h"
#include "ui/file_chooser.h"
#include "desktop_platform.h"
#include "media_module.h"
#include "vietnamese_descriptions.h"

#include <QQuickWindow>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QTranslator>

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
    // Calls through GStreamer, loaded with the first; PALVERO_TEST_MEDIA swaps camera and
    // microphone for a test picture and tone (machines without devices, demonstrations).
    palvero::ui::setMediaEngineFactory([] {
        return std::make_unique<palvero::launcher::ModuleMediaEngine>(QStringLiteral(PALVERO_MEDIA_MODULE),
                                                                      qEnvironmentVariableIsSet("PALVERO_TEST_MEDIA"));
    });
    // The desktop's own chooser through its portal where it has one; Qt's dialog otherwise, in
    // Vietnamese like the rest of the program (Qt ships no Vietnamese of its own).
    auto *widgetsVietnamese = new QTranslator(&app);
    if (widgetsVietnamese->load(QStringLiteral(":/i18n/qt_widgets_vi.qm"))) QCoreApplication::installTranslator(widgetsVietnamese);
    using palvero::ui::choosePortalFiles;
    palvero::ui::setFileChooser({
        [](const QString &title, const QString &suggested) {
            const QFileInfo start(suggested);
            if (auto chosen = choosePortalFiles({title, start.absolutePath(), start.fileName(), true, false})) return chosen->value(0);
            const palvero::launcher::VietnameseDescriptions vietnamese;
            return QFileDialog::getSaveFileName(nullptr, title, suggested);
        },
        [](const QString &title, const QString &folder) {
            if (auto chosen = choosePortalFiles({title, folder, {}, false, false})) return chosen->value(0);
            const palvero::launcher::VietnameseDescriptions vietnamese;
            return QFileDialog::getOpenFileName(nullptr, title, folder);
        },
        [](const QString &title, const QString &folder) {
            if (auto chosen = choosePortalFiles({title, folder, {}, false, true})) return *chosen;
            const palvero::launcher::VietnameseDescriptions vietnamese;
            return QFileDialog::getOpenFileNames(nullptr, title, folder);
        },
    });
    return palvero::main();
}
