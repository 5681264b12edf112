// Throwaway identities that complete a handshake and close: the node's processor time per
// stranger must stay flat as strangers pile up.
#include "hostile/hostile_bench.h"
#include "raw_tcp.h"
#include "wire/secure_channel.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace palvero;
using namespace palvero::bench;

namespace {

// Each call generates a fresh identity, so the node meets someone it has not seen before. Anything
// thrown on the way, by the connection or by the handshake, becomes false, which the caller counts
// as a failure.
bool strangerHandshake(const NodeProcess &node)
{
    try {
        auto transport = run(connectTcp(QHostAddress::LocalHost, node.port, 3000), 4000);
        auto channel = run(SecureChannel::handshake(transport, Identity::generate("Lạ"), std::nullopt, true, node.id), 4000);
        channel->close();
        return true;
    } catch (...) {
        return false;
    }
}

int attack()
{
    QTemporaryDir dir;
    NodeProcess node(dir.path());
    if (!node.port) return 1;
    constexpr int kBatch = 200;
    int seen = 0, failed = 0;
    std::vector<std::pair<int, double>> figures;
    // Warm-up and measured batches share one counter: 200 strangers at 0, then 800 more to reach
    // 1000 and 200 measured, then 3800 more to reach 5000 and 200 measured, 5200 in the end.
    for (const int at : {0, 1000, 5000}) {
        while (seen < at) failed += strangerHandshake(node) ? 0 : 1, ++seen;
        NodeProcess::spin(300);
        const double before = node.cpuMs();
        for (int i = 0; i < kBatch; ++i) failed += strangerHandshake(node) ? 0 : 1;
        seen += kBatch;
        NodeProcess::spin(300); // the node finishes with the last ones
        figures.push_back({at, (node.cpuMs() - before) / kBatch});
    }
    const double base = figures.front().second;
    double worst = 0;
    for (const auto &[at, ms] : figures) {
        std::printf("node processor time per stranger handshake at %d strangers seen: %.2f ms (goal <= 5 ms, within 2x of %.2f ms)\n",
                    at, ms, base);
        worst = std::max(worst, ms);
    }
    std::printf("strangers seen %d (%d failed); node resident %ld KB; contacts file %lld bytes\n", seen, failed, node.residentKb(),
                QFileInfo(dir.filePath("contacts.json")).size());
    // The floor of 0.5 keeps a very cheap first batch from making the ratio too strict: a base of
    // 0.1 ms allows 1 ms instead of 0.2, while a base of 4 ms is still held to 5.
    return worst <= 5 && worst <= 2 * std::max(base, 0.5) ? 0 : 1;
}

const RegisterAttack reg("stranger-handshakes", &attack);

} // namespace
