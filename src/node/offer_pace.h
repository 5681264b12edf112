#pragma once

#include <QHash>
#include <QString>
#include <optional>

namespace palvero {

// How often strangers may make the user look (a ring, an offered file): each stranger has a
// small allowance that refills over a minute, and all strangers together share a larger one,
// since throwaway identities cost nothing. Only what is let through is remembered, so the
// memory stays as small as the shared allowance.
class OfferPace {
public:
    OfferPace(int perPeer, int total, qint64 windowMs = 60000) : perPeer(perPeer), total(total), windowMs(windowMs) {}

    // Spends one offer of `peerId` when both allowances have room.
    bool allow(const QString &peerId, qint64 nowMs);
    int tracked() const { return int(_peers.size()); }

    const int perPeer, total;
    const qint64 windowMs;

private:
    struct Allowance {
        double left = 0;
        qint64 at = 0;
    };
    double _refilled(const Allowance &a, int capacity, qint64 nowMs) const;

    QHash<QString, Allowance> _peers;
    std::optional<Allowance> _all;
};

} // namespace palvero
