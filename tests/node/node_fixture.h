#pragma once
// Nodes on 127.0.0.1 with private discovery ports, and hand-driven test peers.

#include "base/app_log.h"
#include "base/clock.h"
#include "node/chat_node.h"
#include "loopback_node.h"
#include "test_util.h"
#include "node_test_access.h"
#include "store/store.h"

#include <QRandomGenerator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <deque>
#include <nlohmann/json.hpp>

namespace palvero::test {

// The bound is exclusive, so the result lies between 20000 and 39999. Nodes that are meant to find
// each other must share one value.
inline quint16 privateDiscoveryPort() { return quint16(20000 + QRandomGenerator::global()->bounded(20000)); }

struct NodeBox {
    QTemporaryDir dir;
    Identity identity;
    std::shared_ptr<ChatStore> store;
    std::unique_ptr<ChatNode> node;

    std::shared_ptr<StoreFiles> files = std::make_shared<StoreFiles>();

    NodeBox(const QString &name, quint16 discoveryPort, bool discovery = true, Identity id = Identity::generate("x"),
            std::shared_ptr<StoreFiles> disk = nullptr)
        : identity(std::move(id))
    {
        // Has to come before start(), which hands `files` to the new store.
        if (disk) files = std::move(disk);
        identity.setName(name);
        start(discoveryPort, discovery);
    }
    void start(quint16 discoveryPort, bool discovery)
    {
        const ChatNode::Options o = loopbackNodeOptions(discoveryPort, discovery);
        store = std::make_shared<ChatStore>(dir.path(), files);
        node = std::make_unique<ChatNode>(dir.filePath("downloads"), identity, dir.filePath("identity.json"), AppSettings(), store, o);
        run(node->start());
    }
    ~NodeBox()
    {
        if (node) run(node->stop());
    }
    // Stops the node and starts it again from what it saved (without discovery).
    void restart()
    {
        // The old node is stopped and destroyed first, because start() builds the next store and
        // node on the same directory and identity file.
        run(node->stop());
        node.reset();
        start(0, false);
    }
    const QString &id() const { return identity.id(); }
};

// A peer driven by hand over an in-memory channel registered with a node.
struct TestPeer {
    Identity identity = Identity::generate("Khách");
    std::shared_ptr<SecureChannel> ours;   // the test's end
    std::shared_ptr<SecureChannel> theirs; // the node's end
    std::shared_ptr<std::deque<Json>> inbox = std::make_shared<std::deque<Json>>();
    bool pumping = false;

    explicit TestPeer(ChatNode &node, bool relayed = false, std::optional<Identity> as = std::nullopt)
    {
        if (as) identity = *as;
        auto [a, b] = MemoryTransport::pair();
        b->setRelayed(relayed);
        auto hn = SecureChannel::handshake(b, node.identity(), std::nullopt, false);
        auto hp = SecureChannel::handshake(a, identity, std::nullopt, true);
        theirs = run(std::move(hn));
        ours = run(std::move(hp));
        NodeTestAccess::inside(node).registerChannel(theirs);
    }
    void send(const Json &m) { run(ours->sendJson(m)); }
    // Collects everything the node sends, from now on.
    void pump()
    {
        if (pumping) return;
        pumping = true;
        [](std::shared_ptr<SecureChannel> ch, std::shared_ptr<std::deque<Json>> box) -> QCoro::Task<void> {
            try {
                while (auto m = co_await ch->next())
                    if (m->isJson()) box->push_back(*m->json);
            } catch (...) {
            }
        }(ours, inbox);
    }
    // The next JSON message the node sent, or nothing within `ms`.
    std::optional<Json> receive(int ms = 1000)
    {
        pump();
        waitFor([&] { return !inbox->empty(); }, ms);
        if (inbox->empty()) return std::nullopt;
        Json m = inbox->front();
        inbox->pop_front();
        return m;
    }
    const QString &id() const { return identity.id(); }
};

inline QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Files on disk and file items, for the file and group tests.
inline QString writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline const FileInfo *fileOf(ChatNode &n, const QString &conv, const QString &id)
{
    ChatItem *i = n.store().findForUpdate(conv, id);
    return i && i->file ? &*i->file : nullptr;
}

inline bool stateIs(ChatNode &n, const QString &conv, const QString &id, FileState s)
{
    const FileInfo *f = fileOf(n, conv, id);
    return f && f->state == s;
}


} // namespace palvero::test
