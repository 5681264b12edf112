// Handshake places: 8 addresses × 4 connections that never finish their hello, each reopened as
// soon as the node drops it, while an honest colleague connects again and again.
#include "hostile/hostile_bench.h"
#include "raw_tcp.h"
#include "wire/secure_channel.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>

using namespace palvero;
using namespace palvero::bench;

namespace {

struct Holder {
    QByteArray from;
    int fd = -1;
};

// The attacker's sockets, reopened whenever the node has closed one; `drip` sends a frame
// prefix and then a byte now and then, so the connection looks like a slow hello.
struct PlaceHolders {
    std::vector<Holder> sockets;
    bool drip = false;
    int reopened = 0;
    PlaceHolders(quint16 port, bool dripping) : drip(dripping)
    {
        for (int a = 0; a < 8; ++a)
            for (int i = 0; i < 4; ++i) sockets.push_back({QByteArray("127.0.0.") + QByteArray::number(a + 2), -1});
        this->port = port;
        tend();
    }
    ~PlaceHolders()
    {
        for (auto &h : sockets)
            if (h.fd >= 0) ::close(h.fd);
    }
    quint16 port = 0;
    void tend()
    {
        for (auto &h : sockets) {
            if (h.fd >= 0 && test::rawState(h.fd) == test::RawState::closed) {
                ::close(h.fd);
                h.fd = -1;
            }
            if (h.fd < 0) {
                h.fd = test::rawConnect(port, h.from.constData());
                ++reopened;
                if (h.fd >= 0 && drip) test::sendFramePrefix(h.fd, 4000);
            } else if (drip) {
                ::send(h.fd, "x", 1, MSG_NOSIGNAL);
            }
        }
    }
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

// The honest colleague's connect: TCP, then the whole handshake; the time or the limit on failure.
double honestConnectMs(quint16 port, const QString &nodeId, const Identity &honest, int limitMs, bool *ok)
{
    QElapsedTimer t;
    t.start();
    *ok = false;
    try {
        auto transport = run(connectTcp(QHostAddress::LocalHost, port, limitMs), limitMs + 500);
        auto channel = run(SecureChannel::handshake(transport, honest, std::nullopt, true, nodeId), limitMs + 500);
        *ok = bool(channel);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (channel) channel->close();
        return *ok ? ms : double(limitMs);
    } catch (...) {
        return double(limitMs);
    }
}

int attack()
{
    QTemporaryDir dir;
    NodeProcess node(dir.path());
    if (!node.port) return 1;
    const Identity honest = Identity::generate("Đồng nghiệp");
    int failures = 0;
    for (const bool drip : {false, true}) {
        PlaceHolders holders(node.port, drip);
        QTimer tending;
        QObject::connect(&tending, &QTimer::timeout, [&] { holders.tend(); });
        tending.start(drip ? 200 : 20);
        NodeProcess::spin(3000); // the places are taken
        std::vector<double> times;
        int refused = 0;
        QElapsedTimer attackTime;
        attackTime.start();
        while (attackTime.elapsed() < 12000) {
            bool ok = false;
            times.push_back(honestConnectMs(node.port, node.id, honest, 5000, &ok));
            refused += ok ? 0 : 1;
            NodeProcess::spin(100);
        }
        const double p99 = percentile(times, 0.99);
        std::printf("%s holders (32 places, reopened %d times): honest connect p50 %.1f ms, p99 %.1f ms (goal <= 1000 ms), "
                    "%d of %zu refused\n",
                    drip ? "dripping" : "silent", holders.reopened, percentile(times, 0.5), p99, refused, times.size());
        failures += p99 > 1000 ? 1 : 0;
    }
    return failures ? 1 : 0;
}

const RegisterAttack reg("handshake-places", &attack);

} // namespace
