// The palvero executable: creates the application object and hands over to the App library.

#include "main.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Closing the window must not end the program: it keeps running for incoming messages.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationName(QStringLiteral("Palvero"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PALVERO_VERSION));
    return palvero::main();
}
