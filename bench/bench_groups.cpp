// Group figures: a hundred members in one process, a group with 500 recent messages; what one
// digest round costs between two members in step, and how fast a member that missed all 500
// has them again after reconnecting.
#include "base/allocator.h"
#include "node/chat_node.h"
#include "bench_util.h"
#include "loopback_node.h"
#include "node_test_access.h"
#include "store/store.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

using namespace palvero;
using namespace palvero::bench;

namespace {

// Counts the frames one side puts on the wire.
class CountingTransport final : public Transport {
public:
    explicit CountingTransport(std::shared_ptr<Transport> inner) : _inner(std::move(inner)) {}
    QCoro::Task<std::optional<QByteArray>> read(int timeoutMs) override { return _inner->read(timeoutMs); }
    void add(QByteArray bytes) override
    {
        ++frames;
        _inner->add(std::move(bytes));
    }
    QCoro::Task<void> flush() override { return _inner->flush(); }
    void destroy() override { _inner->destroy(); }
    QString where() const override { return _inner->where(); }
    bool isRelayed() const override { return _inner->isRelayed(); }
    int frames = 0;

private:
    std::shared_ptr<Transport> _inner;
};

struct Member {
    QTemporaryDir dir;
    std::unique_ptr<ChatNode> node;
    explicit Member(int i)
    {
        const ChatNode::Options o = test::loopbackNodeOptions(0, false);
        Identity id = Identity::generate(QString("Thành viên %1").arg(i));
        auto store = std::make_shared<ChatStore>(dir.path());
        node = std::make_unique<ChatNode>(dir.filePath("downloads"), id, dir.filePath("identity.json"), AppSettings(), store, o);
        run(node->start());
    }
    ~Member() { run(node->stop()); }
    int held(const QString &gid) const { return int(NodeTestAccess::groups(*node)._recentGroupMessages(*node->group(gid)).size()); }
};

// Joins two nodes over an in-memory link whose frames are counted on each side.
std::pair<std::shared_ptr<CountingTransport>, std::shared_ptr<CountingTransport>> link(ChatNode &a, ChatNode &b)
{
    auto [ta, tb] = MemoryTransport::pair();
    auto ca = std::make_shared<CountingTransport>(ta), cb = std::make_shared<CountingTransport>(tb);
    auto ha = SecureChannel::handshake(ca, a.identity(), std::nullopt, true);
    auto hb = SecureChannel::handshake(cb, b.identity(), std::nullopt, false);
    auto chb = run(std::move(hb));
    auto cha = run(std::move(ha));
    NodeTestAccess::inside(a).registerChannel(cha);
    NodeTestAccess::inside(b).registerChannel(chb);
    return {ca, cb};
}

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    loop::waitFor([] { return false; }, ms);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator();
    constexpr int kMembers = 100, kMessages = 500;
    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < kMembers; ++i) members.push_back(std::make_unique<Member>(i));
    ChatNode &first = *members[0]->node;

    // The group and its messages are made on the first member; every other member has the
    // group (as a "ginfo" would have given it) but none of the messages.
    QStringList ids;
    for (int i = 1; i < kMembers; ++i) ids << members[size_t(i)]->node->identity().id();
    const Group group = first.createGroup("Cả công ty", ids);
    for (int i = 1; i < kMembers; ++i) NodeTestAccess::groups(*members[size_t(i)]->node)._applyGroup(group, std::nullopt);
    for (int i = 0; i < kMessages; ++i) first.sendGroupText(group.id, QString("Tin số %1").arg(i));
    std::printf("%d members in one process, a group with %d recent messages\n", kMembers, members[0]->held(group.id));

    // A member that missed everything reconnects over loopback TCP: its channel opens with a full sync.
    ChatNode &late = *members[1]->node;
    QElapsedTimer t;
    t.start();
    run(late.connectTo("127.0.0.1", first.port()));
    const bool caughtUp = loop::waitFor([&] { return members[1]->held(group.id) == kMessages; }, 20000);
    const double catchUpMs = double(t.nsecsElapsed()) / 1e6;
    std::printf("catch-up after reconnecting: %d of %d messages in %.0f ms (limit: within 2000 ms)\n", members[1]->held(group.id),
                kMessages, catchUpMs);

    // Two members in step: one digest round each way.
    ChatNode &other = *members[2]->node;
    auto [fromFirst, fromOther] = link(first, other);
    loop::waitFor([&] { return members[2]->held(group.id) == kMessages; }, 20000);
    settle(500);
    fromFirst->frames = fromOther->frames = 0;
    auto p = first.peer(other.identity().id()), q = other.peer(first.identity().id());
    run(NodeTestAccess::groups(first)._syncGroupsWith(p, p->channel));
    run(NodeTestAccess::groups(other)._syncGroupsWith(q, q->channel));
    settle(1000);
    std::printf("one digest round between two members in step: %d frame(s) from one, %d from the other "
                "(limit: one \"gsyncd\" each way and nothing else)\n",
                fromFirst->frames, fromOther->frames);

    const bool ok = caughtUp && fromFirst->frames == 1 && fromOther->frames == 1;
    members.clear();
    return ok ? 0 : 1;
}
