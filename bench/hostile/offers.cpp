// Call and file offers: strangers ringing and offering files as fast as the node answers, and
// colleagues placing a thousand short calls. The node's resident growth after the calls is the
// figure: an ended call must leave nothing behind but its line in the conversation.
#include "counting_disk.h"
#include "hostile/hostile_bench.h"
#include "loopback_node.h"
#include "node/chat_node.h"
#include "wire/secure_channel.h"
#include "store/store.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QUuid>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace palvero;
using namespace palvero::bench;

namespace {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// One identity on its own channel to the node, counting the answers by type.
struct Caller {
    Identity identity;
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<std::map<std::string, int>> heard = std::make_shared<std::map<std::string, int>>();

    Caller(const NodeProcess &node, Identity who) : identity(std::move(who))
    {
        try {
            auto transport = run(connectTcp(QHostAddress::LocalHost, node.port, 3000), 4000);
            channel = run(SecureChannel::handshake(transport, identity, std::nullopt, true, node.id), 4000);
        } catch (...) {
            return;
        }
        test::countAnswers(channel, heard);
    }
    int got(const char *type) const { return heard->count(type) ? heard->at(type) : 0; }
    int answers() const { return got("call-ring") + got("call-busy") + got("call-end"); }
    // An offer with the largest description the node takes, then the caller gives up once the
    // node has answered; false when no answer came.
    bool callAndHangUp(const std::string &sdp)
    {
        const QString cid = newId();
        const int before = answers();
        run(channel->sendJson(Json {{"t", "call-offer"}, {"cid", cid.toStdString()}, {"media", "video"}, {"sdp", sdp}}));
        if (!loop::waitFor([&] { return answers() > before; }, 5000)) return false;
        run(channel->sendJson(Json {{"t", "call-end"}, {"cid", cid.toStdString()}, {"why", "missed"}}));
        // The node handles a channel's messages in order: once it answers this, the call is over
        // there, and the next caller does not find it still ringing.
        const int pongs = got("pong");
        run(channel->sendJson(Json {{"t", "ping"}}));
        return loop::waitFor([&] { return got("pong") > pongs; }, 5000);
    }
};

std::vector<std::unique_ptr<Caller>> connectAll(const NodeProcess &node, const std::vector<Identity> &who)
{
    std::vector<std::unique_ptr<Caller>> out;
    for (const Identity &i : who) {
        out.push_back(std::make_unique<Caller>(node, i));
        if (!out.back()->channel) out.clear();
        if (out.empty()) break;
    }
    return out;
}

// 1,000 offers spread over `callers`, in turn; the node's resident growth in KB, or -1.
long thousandCalls(const NodeProcess &node, std::vector<std::unique_ptr<Caller>> &callers, const std::string &sdp, int *failed)
{
    // A few calls first, so that what is allocated once (the first call's paths) is not counted.
    for (int i = 0; i < 8; ++i) callers[size_t(i) % callers.size()]->callAndHangUp(sdp);
    NodeProcess::spin(1000);
    const long before = node.residentKb();
    for (int i = 0; i < 1000; ++i)
        if (!callers[size_t(i) % callers.size()]->callAndHangUp(sdp)) ++*failed;
    NodeProcess::spin(2000); // the last ends, the store's flush
    return node.residentKb() - before;
}

int attack()
{
    const std::string sdp = "v=0" + std::string(CallMessages::kMaxSdp - 3, 'a');
    std::vector<Identity> colleagues, strangers;
    // Each sends three messages a call: eight keep within what one peer may send at once.
    for (int i = 0; i < 8; ++i) colleagues.push_back(Identity::generate("Đồng nghiệp"));
    for (int i = 0; i < 8; ++i) strangers.push_back(Identity::generate("Lạ"));
    QStringList known;
    for (const Identity &c : colleagues) known << c.id();
    bool ok = true;

    {
        QTemporaryDir dir;
        NodeProcess node(dir.path(), known);
        auto callers = connectAll(node, strangers);
        if (!node.port || callers.empty()) return 1;
        int failed = 0;
        const long grown = thousandCalls(node, callers, sdp, &failed);
        int rang = 0, busy = 0;
        for (const auto &c : callers) rang += c->got("call-ring"), busy += c->got("call-busy");
        std::printf("call offers from %d strangers: 1008 offers (32 KB each), %d rang, %d answered busy, %d unanswered\n",
                    int(callers.size()), rang, busy, failed);
        std::printf("  node resident growth after 1000 call offers: %.1f MB (goal <= 5 MB)\n", grown / 1024.0);
        ok = ok && grown <= 5 * 1024 && failed == 0;

        // Files: 1,500 offers from fresh strangers (250 each, within what a peer may send at
        // once); what is refused is answered "file-cancel".
        std::vector<Identity> senders;
        for (int i = 0; i < 6; ++i) senders.push_back(Identity::generate("Lạ"));
        auto offering = connectAll(node, senders);
        if (offering.empty()) return 1;
        const int sent = 1500;
        for (int i = 0; i < sent; ++i)
            run(offering[size_t(i) % offering.size()]->channel->sendJson(
                Json {{"t", "file-offer"}, {"fid", newId().toStdString()}, {"ts", 0}, {"name", "hoa-don.pdf"}, {"size", 4096}}));
        auto refusedSoFar = [&] {
            int n = 0;
            for (const auto &c : offering) n += c->got("file-cancel");
            return n;
        };
        loop::waitFor([&] { return refusedSoFar() >= sent - 100; }, 10000);
        NodeProcess::spin(1000);
        const int refused = refusedSoFar();
        std::printf("file offers from 6 strangers: %d sent, %d refused, at most %d became items\n", sent, refused, sent - refused);
    }
    {
        QTemporaryDir dir;
        NodeProcess node(dir.path(), known);
        auto callers = connectAll(node, colleagues);
        if (!node.port || callers.empty()) return 1;
        int failed = 0;
        const long grown = thousandCalls(node, callers, sdp, &failed);
        int rang = 0;
        for (const auto &c : callers) rang += c->got("call-ring");
        std::printf("call offers from %d colleagues: 1008 offers (32 KB each), %d rang, %d unanswered\n", int(callers.size()), rang,
                    failed);
        std::printf("  node resident growth after 1000 rung and ended calls: %.1f MB (goal <= 5 MB)\n", grown / 1024.0);
        ok = ok && grown <= 5 * 1024 && failed == 0;
    }
    return ok ? 0 : 1;
}

const RegisterAttack reg("offers", &attack);

} // namespace
