// The palvero executable: creates the application object and hands over to the App library.

#include "main.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Palvero"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PALVERO_VERSION));
    return palvero::main();
}
