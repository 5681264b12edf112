#pragma once
// What the driver processes share: a node started from a profile folder, and commands read line
// by line from standard input.

#include "node/chat_node.h"
#include "store/store.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace palvero::test {

inline void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The node of `folder` on the given discovery port: on 127.0.0.1 only, or with `lan` on every
// address and the real interfaces (a node alone in a network namespace). Prints "ready <id> <port>".
inline QCoro::Task<void> startDriverNode(std::unique_ptr<ChatNode> &node, QString folder, quint16 port, QString name, bool lan)
{
    QCoro::Task<Identity> loading = Identity::loadOrCreate(folder + "/identity.json", name);
    Identity identity = co_await loading;
    auto store = std::make_shared<ChatStore>(folder + "/data");
    ChatNode::Options o;
    o.listenAddress = lan ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(QHostAddress::LocalHost);
    o.discoveryOptions.port = port;
    o.discoveryOptions.mdns = false;
    o.discoveryOptions.tickMs = 200;
    if (!lan) o.discoveryOptions.interfaces = [] { return std::optional(QList<NetInterface> {{"lo", {QHostAddress::LocalHost}}}); };
    o.tickMs = 500;
    node = std::make_unique<ChatNode>(folder + "/downloads", identity, folder + "/identity.json", AppSettings(), store, o);
    QCoro::Task<void> starting = node->start();
    co_await starting;
    say(QString("ready %1 %2").arg(identity.id()).arg(node->port()));
}

// The commands every driver knows for the internet bridge:
//   bridge <host> <port>    uses that internet bridge; prints "bridging"
//   bridge-peer <id>        prints "bridge-peer <0|1>": whether the bridge lists that peer
inline void bridgeCommand(ChatNode &node, const QStringList &f)
{
    if (f[0] == "bridge" && f.size() == 3) {
        AppSettings st = node.settings();
        st.bridgeEnabled = true;
        st.bridgeHost = f[1];
        st.bridgePort = f[2].toInt();
        QCoro::connect(node.applySettings(st), &node, [] { say("bridging"); });
    }
    if (f[0] == "bridge-peer" && f.size() == 2) {
        const auto p = node.peer(f[1]);
        say(QString("bridge-peer %1").arg(int(p && p->onBridge)));
    }
}

// Hands every line of standard input, split into words, to `handle`.
class CommandLines {
public:
    explicit CommandLines(std::function<void(const QStringList &)> handle) : _handle(std::move(handle))
    {
        QObject::connect(&_input, &QSocketNotifier::activated, [this] {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                _input.setEnabled(false);
                return;
            }
            _pending.append(buf, int(n));
            int nl;
            while ((nl = _pending.indexOf('\n')) >= 0) {
                const QStringList words = QString::fromUtf8(_pending.left(nl)).split(' ', Qt::SkipEmptyParts);
                _pending.remove(0, nl + 1);
                if (!words.isEmpty()) _handle(words);
            }
        });
    }

private:
    std::function<void(const QStringList &)> _handle;
    QSocketNotifier _input {STDIN_FILENO, QSocketNotifier::Read};
    QByteArray _pending;
};

} // namespace palvero::test
