#include "base/app_log.h"
#include "base/clock.h"
#include "discovery/discovery.h"
#include "node/avatars.h"
#include "node/bridge_link.h"
#include "node/call_signalling.h"
#include "node/chat_node.h"
#include "node/file_transfers.h"
#include "node/group_chat.h"
#include "node/relay_mailbox.h"
#include "store/store.h"
#include "wire/chat_messages.h"
#include "wire/transport.h"

#include <QPointer>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace palvero {

void ChatNode::_onTick()
{
    if (_stopped) return;
    _files->_failStalledTransfers();
    _checkConnections();
    ++_tickCount;
    if (_tickCount % 15 == 0) {
        _relay->_pruneRelayQueues();
        for (const QString &id : std::vector<QString>(_peers.keys())) {
            auto &p = *_peers.find(id);
            if (p->connected()) _flushOutbox(id, p->channel);
            else if (_hasOutbox(id)) startDetached(_relay->_relayPendingTo(id), QStringLiteral("gửi nhờ tin"));
        }
    }
    guarded(QStringLiteral("đồng bộ nhóm"), [this] { _groups->_syncGroupsDue(); });
    _forgetIdleStrangers(64);
    const qint64 now = clock::nowMs();
    for (const QString &id : std::vector<QString>(_peers.keys())) {
        auto *entry = _peers.find(id);
        if (!entry) continue;
        auto p = *entry;
        if (p->lastAnnounced && now - *p->lastAnnounced > PeerState::kHeardMs) {
            p->lastAnnounced.reset();
            p->address.reset();
            p->port.reset();
            if (p->connected() && !p->channel->isRelayed()) {
                p->channel->markClosed();
                p->channel->transport()->destroy();
            }
        }
        if (canContact(id) && !p->connected() && _hasOutbox(id)) _maybeAutoConnect(p);
    }
    _peersMayHaveChanged(); // presence also ages without a packet
}

void ChatNode::_checkConnections()
{
    const qint64 now = clock::nowMs();
    for (const QString &id : std::vector<QString>(_peers.keys())) {
        auto *entry = _peers.find(id);
        if (!entry || !(*entry)->connected()) continue;
        auto p = *entry;
        auto channel = p->channel;
        const qint64 silent = now - channel->lastReceived();
        if (silent > 90000) {
            qCInfo(lcNode).noquote() << QStringLiteral("Đóng kết nối im lặng với %1").arg(p->contact->name);
            channel->markClosed();
            channel->transport()->destroy();
        } else if (silent > 30000) {
            [](ChatNode *self, std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel) -> QCoro::Task<void> {
                try {
                    QCoro::Task<void> ping = channel->sendJson(pingMessage());
                    co_await ping;
                } catch (...) {
                    qCInfo(lcNode).noquote() << QStringLiteral("Ping thất bại (%1): %2. Đóng kết nối.")
                                     .arg(p->contact->name, errorText(std::current_exception()));
                    channel->markClosed();
                    channel->transport()->destroy();
                }
                (void)self;
            }(this, p, channel);
        }
    }
}

void ChatNode::_maybeAutoConnect(const std::shared_ptr<PeerState> &p)
{
    if (p->connected() || p->connecting) return;
    const qint64 now = clock::nowMs();
    if (p->lastAttempt && now - *p->lastAttempt < 10000) return;
    const bool outbox = _hasOutbox(p->id());
    if (!(_identity.id() < p->id()) && !outbox) return;
    // Announcements are cheap to forge, so the connections they cause are bounded: in flight, per
    // target address, and in how many start a second. What is held back goes with a later one.
    // Messages the user wrote wait only for the bound per target address.
    const QString target = p->address ? p->address->toString() : QString();
    if (_autoConnectingTo.value(target) >= kMaxAutoConnectsPerAddress) return;
    if (outbox) {
        _autoConnect(p->id(), target, nullptr);
        return;
    }
    // Made-up ids are cheap once each; a node that keeps announcing is not held back by them.
    ConnectBudget &budget = p->announcements >= 2 ? _heardAgainConnects : _autoConnects;
    if (!budget.take(now)) return;
    _autoConnect(p->id(), target, &budget);
}

bool ChatNode::ConnectBudget::take(qint64 now)
{
    if (inFlight >= kMaxAutoConnectsInFlight) return false;
    const qint64 refill = (now - tokensAt) * kAutoConnectsPerSecond / 1000;
    if (refill > 0) {
        tokens = int(std::min<qint64>(kAutoConnectsPerSecond, tokens + refill));
        tokensAt = now;
    }
    if (tokens < 1) return false;
    --tokens;
    return true;
}

QCoro::Task<void> ChatNode::_autoConnect(QString id, QString target, ConnectBudget *budget)
{
    const QPointer<ChatNode> alive(this);
    if (budget) ++budget->inFlight;
    ++_autoConnectingTo[target];
    QCoro::Task<std::shared_ptr<SecureChannel>> connecting = ensureConnected(id);
    co_await connecting;
    if (!alive) co_return;
    if (budget) --budget->inFlight;
    if (--_autoConnectingTo[target] <= 0) _autoConnectingTo.remove(target);
}

bool ChatNode::_announcementAllowed(const QString &address)
{
    const qint64 now = clock::nowMs();
    auto it = _announcementRates.find(address);
    if (it == _announcementRates.end() || now - it->since > kRateWindowMs) {
        if (it == _announcementRates.end() && _announcementRates.size() > 4096) _announcementRates.clear();
        _announcementRates.insert(address, Rate {1, now});
        return true;
    }
    if (it->count < 120) {
        ++it->count;
        return true;
    }
    return false;
}

bool ChatNode::_newIdAllowed(const QString &address)
{
    // A machine runs a node or two: an address that announces id after id is making them up, and
    // may not fill the peer table with them.
    const qint64 now = clock::nowMs();
    if (_newIdRates.size() > 4096) _newIdRates.clear();
    Rate &r = _newIdRates[address];
    if (now - r.since > kRateWindowMs) r = Rate {0, now};
    if (r.count >= kNewIdsPerAddress) return false;
    ++r.count;
    return true;
}

bool ChatNode::_answerAllowed(const QString &address)
{
    const qint64 now = clock::nowMs();
    if (_answers.size() > 4096) _answers.clear();
    auto it = _answers.find(address);
    // A refusal leaves the stamp alone, so a steady flow of packets still gets one answer per 5 s.
    if (it != _answers.end() && now - *it < 5000) return false;
    _answers.insert(address, now);
    return true;
}

void ChatNode::_onAnnouncement(const Announcement &a)
{
    if (_stopped) return;
    if (!isPeerId(a.id) || a.port < 1 || a.port > 65535) return;
    if (!_announcementAllowed(a.address.toString())) return;
    if (_store->removed.contains(a.id)) return;
    if (!_peers.contains(a.id) && !_newIdAllowed(a.address.toString())) return;
    auto p = admitPeer(a.id, a.name.isEmpty() ? std::nullopt : std::optional<QString>(a.name));
    if (!_peers.contains(a.id)) return; // the table is full: no room for an unverified newcomer
    // The screens hear of announcements a few times a second at most, whatever the packet rate.
    if (a.bye) {
        p->lastAnnounced.reset();
        _peersMayHaveChanged();
        return;
    }
    const qint64 now = clock::nowMs();
    const bool wasOnline = p->online(now);
    p->address = a.address;
    p->port = quint16(a.port);
    p->lastAnnounced = now;
    p->contact->seen = now;
    if (p->announcements < 1000 && (p->announcements == 0 || now - p->announcementCountedAt >= 1000)) {
        ++p->announcements;
        p->announcementCountedAt = now;
    }
    // Before telling the screens: the newer-version banner reads it.
    const bool newVersion = a.version && !a.version->isEmpty() && *a.version != p->version;
    if (newVersion) p->version = *a.version;
    if (!wasOnline) {
        // The answer goes to the packet's source, which can be forged: one per address a while.
        if (_discovery && _answerAllowed(a.address.toString())) _discovery->announce(false, a.address);
        _peersMayHaveChanged();
    } else if (newVersion) {
        _peersMayHaveChanged();
    }
    static const QRegularExpression hashForm(QStringLiteral("^[0-9a-f]{8,64}$"));
    if (p->connected() && a.avatarHash != p->contact->av && (!a.avatarHash || hashForm.match(*a.avatarHash).hasMatch()))
        startDetached(_avatars->_syncAvatar(p, p->channel, a.avatarHash), QStringLiteral("kiểm tra ảnh đại diện"));
    _maybeAutoConnect(p);
}

} // namespace palvero
