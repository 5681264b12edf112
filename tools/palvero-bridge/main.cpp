// palvero-bridge: the internet bridge server. Reads its configuration file, listens, and runs
// until SIGINT or SIGTERM.
#include "bridge_server.h"
#include "base/errors.h"
#include "base/json.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace palvero;

namespace {

// Element 0 is watched by the event loop in main(), element 1 is written by onSignal(). main()
// fills both before it installs the handler.
int signalPipe[2];

// Only write() runs here because it is async-signal-safe, while quitting the Qt loop is not. The
// byte wakes the notifier in main(), which calls quit() from normal code.
void onSignal(int) { [[maybe_unused]] auto n = ::write(signalPipe[1], "x", 1); }

// Every node holds one connection: allow as many as the system lets this process have.
void raiseFileLimit()
{
    rlimit r {};
    // A process may raise its soft limit up to the hard limit without privileges. If either call
    // fails, the bridge runs on with the limit it had.
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SocketTransport::holdManyConnections();
    QCoreApplication::setApplicationName(QStringLiteral("palvero-bridge"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PALVERO_VERSION));
    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Relays Palvero nodes that are not on the same LAN."));
    cli.addHelpOption();
    cli.addVersionOption();
    cli.addOption({QStringLiteral("config"), QStringLiteral("Configuration file (JSON)."), QStringLiteral("file")});
    cli.addOption({QStringLiteral("listen"), QStringLiteral("Address to listen on (default: all)."), QStringLiteral("address")});
    cli.addOption({QStringLiteral("port"), QStringLiteral("Port to listen on (default: 45900)."), QStringLiteral("port")});
    cli.process(app);

    BridgeServerConfig config;
    try {
        if (cli.isSet(QStringLiteral("config"))) {
            QFile file(cli.value(QStringLiteral("config")));
            if (!file.open(QIODevice::ReadOnly)) throw FileError(QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
            config = BridgeServerConfig::fromJson(decodeJson(file.readAll()));
        }
        if (cli.isSet(QStringLiteral("listen"))) {
            config.listen = QHostAddress(cli.value(QStringLiteral("listen")));
            if (config.listen.isNull()) throw ArgumentError(QStringLiteral("Not an IP address: %1").arg(cli.value(QStringLiteral("listen"))));
        }
        if (cli.isSet(QStringLiteral("port"))) {
            bool ok = false;
            const int port = cli.value(QStringLiteral("port")).toInt(&ok);
            if (!ok || port < 0 || port > 65535) throw ArgumentError("port must be a number from 0 to 65535");
            config.port = quint16(port);
        }
    } catch (const Error &e) {
        std::fprintf(stderr, "palvero-bridge: %s\n", e.what());
        return 2;
    }
    raiseFileLimit();
    // A fixed threshold keeps frame-sized buffers in their own mappings, given back when freed,
    // instead of letting glibc raise it and keep them in a heap that only grows.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    BridgeServer server(config);
    if (!server.listen()) {
        std::fprintf(stderr, "palvero-bridge: cannot listen on %s:%u: %s\n", qPrintable(config.listen.toString()), config.port,
                     qPrintable(server.errorString()));
        return 1;
    }
    std::printf("palvero-bridge listening on %s:%u\n", qPrintable(config.listen.toString()), server.port());
    std::fflush(stdout);

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    }
    std::signal(SIGPIPE, SIG_IGN);
    return app.exec();
}
