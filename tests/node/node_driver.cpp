// Runs one node from a profile folder for the multi-process tests, on 127.0.0.1 with the given
// discovery port. Commands on standard input, one per line:
//   wait-peer <id>          prints "peer <id>" once the peer has been heard
//   burst <id> <n>          sends n texts "m<i>" one after another; prints "burst-done"
//   list <id>               prints "item <id> <out> <status> <text>" lines, then "end"
//   send-file <id> <path>   offers the file; prints "sent <item id>"
//   file <id> <item id>     prints "file <state> <transferred> <size> <path> <cancelled by: -|me|peer>"
//   accept <id> <item id>   accepts an offered file
//   cancel <id> <item id>   cancels a file, either direction
//   retry <id> <item id>    sends a failed file again
//   log                     prints the recent log lines as "log <line>", then "end"
//   skip <ms>               moves the node's clock on, as if that much time had passed
//   group-create <ids,...> <name>   creates a group with those peers; prints "group <gid>"
//   group-post <gid> <n>    posts n texts "g<i>"; prints "posted"
//   group-rename <gid> <name>
//   group <gid>             prints "gstate <version> <signed messages> <digest> <unread> <name>"
//   online <id>             prints "online <0|1>"
//   unread <id>             prints "unread <n>": the conversation's unread count
//   bridge <host> <port>    uses that internet bridge; prints "bridging"
//   bridge-peer <id>        prints "bridge-peer <0|1>": whether the bridge lists that peer
// A fifth argument "lan" listens on every address and announces on the real interfaces (for a
// node alone in a network namespace); otherwise everything stays on 127.0.0.1.
//   quit                    stops the node and exits
#include "base/app_log.h"
#include "base/clock.h"
#include "node/chat_node.h"
#include "driver_main.h"
#include "node_test_access.h"
#include "store/store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTimer>
#include <nlohmann/json.hpp>

using namespace palvero;
using namespace palvero::test;

namespace {

QCoro::Task<void> burst(ChatNode *node, QString peer, int n)
{
    for (int i = 0; i < n; ++i) {
        QCoro::Task<ChatItem> sending = node->sendText(peer, QString("m%1").arg(i));
        co_await sending;
    }
    say("burst-done");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4) return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const quint16 port = quint16(std::atoi(argv[2]));
    const QString name = QString::fromLocal8Bit(argv[3]);
    const bool lan = argc > 4 && QByteArray(argv[4]) == "lan";
    std::unique_ptr<ChatNode> node;
    QTimer::singleShot(0, [&] { startDriverNode(node, folder, port, name, lan); });
    QStringList waiting;
    QTimer poll;
    poll.start(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (int i = waiting.size() - 1; i >= 0; --i) {
            auto p = node ? node->peer(waiting[i]) : nullptr;
            if (p && p->port) {
                say("peer " + waiting[i]);
                waiting.removeAt(i);
            }
        }
    });
    CommandLines commands([&](const QStringList &f) {
        if (!node) return;
        if (f[0] == "wait-peer" && f.size() == 2) waiting << f[1];
        if (f[0] == "burst" && f.size() == 3) burst(node.get(), f[1], f[2].toInt());
        if (f[0] == "list" && f.size() == 2) {
            for (const ChatItem &i : node->messages(f[1]))
                say(QString("item %1 %2 %3 %4").arg(i.id).arg(int(i.out)).arg(statusName(i.status), i.text.value_or(QString())));
            say("end");
        }
        if (f[0] == "send-file" && f.size() == 3)
            QCoro::connect(node->sendFile(f[1], f[2]), &app, [](const ChatItem &i) { say("sent " + i.id); });
        if (f[0] == "file" && f.size() == 3) {
            const ChatItem *i = node->store().findForUpdate(f[1], f[2]);
            if (i && i->file)
                say(QString("file %1 %2 %3 %4 %5")
                        .arg(fileStateName(i->file->state))
                        .arg(i->file->transferred)
                        .arg(i->file->size)
                        .arg(i->file->path.value_or("-"))
                        .arg(QStringList {"-", "me", "peer"}.value(int(i->file->cancelledBy))));
            else
                say("file none");
        }
        if (f[0] == "accept" && f.size() == 3) node->acceptFile(f[1], f[2]);
        if (f[0] == "cancel" && f.size() == 3) node->cancelTransfer(f[1], f[2]);
        if (f[0] == "retry" && f.size() == 3) node->retry(f[1], f[2]);
        if (f[0] == "skip" && f.size() == 2) {
            static qint64 offset = 0;
            offset += f[1].toLongLong();
            clock::setSource([] { return QDateTime::currentMSecsSinceEpoch() + offset; });
            say("skipped");
        }
        if (f[0] == "group-create" && f.size() >= 3)
            say("group " + node->createGroup(f.mid(2).join(' '), f[1].split(',')).id);
        if (f[0] == "group-post" && f.size() == 3) {
            for (int i = 0; i < f[2].toInt(); ++i) node->sendGroupText(f[1], QString("g%1").arg(i));
            say("posted");
        }
        if (f[0] == "group-rename" && f.size() >= 3) node->renameGroup(f[1], f.mid(2).join(' '));
        if (f[0] == "group" && f.size() == 2) {
            if (const auto g = node->group(f[1])) {
                const Json d = NodeTestAccess::groups(*node)._groupDigest(*g).toJson();
                say(QString("gstate %1 %2 %3 %4 %5").arg(g->version).arg(d["n"].get<int>())
                        .arg(QString::fromStdString(d["h"].get<std::string>())).arg(node->unread("g_" + f[1])).arg(g->name));
            } else {
                say("gstate none");
            }
        }
        if (f[0] == "group-ids" && f.size() == 2) {
            QStringList ids;
            if (const auto g = node->group(f[1]))
                for (const ChatItem &i : NodeTestAccess::groups(*node)._recentGroupMessages(*g)) ids << i.id;
            say("gids " + ids.join(','));
        }
        bridgeCommand(*node, f);
        if (f[0] == "unread" && f.size() == 2) say(QString("unread %1").arg(node->unread(f[1])));
        if (f[0] == "online" && f.size() == 2) say(QString("online %1").arg(int(node->canContact(f[1]))));
        if (f[0] == "log") {
            for (const QString &l : AppLog::recent()) say("log " + l);
            say("end");
        }
        if (f[0] == "quit") {
            QCoro::connect(node->stop(), &app, [] { QCoreApplication::quit(); });
        }
    });
    return app.exec();
}
