// Runs one Discovery on the machine's real interfaces and prints what it hears, one line per
// announcement: "heard <id> <address> <port> <bye>". "quit" on standard input stops it
// (saying goodbye) and exits. Used by the network-namespace tests.
#include "discovery/discovery.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QCoro/QCoroTask>
#include <cstdio>
#include <unistd.h>

using namespace palvero;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: discovery_probe <id> <name> <port> [--no-mdns]\n");
        return 2;
    }
    DiscoveryOptions o;
    o.mdns = !args.contains("--no-mdns");
    const QString name = args[2];
    Discovery d([] { return std::optional<QString>(); }, [name] { return name; }, args[1], quint16(args[3].toUInt()), o);
    QObject::connect(&d, &Discovery::announcements, [](const Announcement &a) {
        std::printf("heard %s %s %lld %d\n", qPrintable(a.id), qPrintable(a.address.toString()), a.port, int(a.bye));
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[64];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0 || QByteArray(buf, int(n)).startsWith("quit")) {
            input.setEnabled(false);
            QCoro::connect(d.stop(), &app, [] {
                std::printf("stopped\n");
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
    });
    QCoro::connect(d.start(), &app, [] {
        std::printf("started\n");
        std::fflush(stdout);
    });
    return app.exec();
}
