#include "base/app_log.h"
#include "base/clock.h"
#include "node/chat_node.h"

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
            else if (_hasOutbox(id)) _guardAsync(QStringLiteral("gửi nhờ tin"), [this, id] { return _relay->_relayPendingTo(id); });
        }
    }
    _guard(QStringLiteral("đồng bộ nhóm"), [this] { _groups->_syncGroupsDue(); });
    const qint64 now = clock::nowMs();
    for (const QString &id : std::vector<QString>(_peers.keys())) {
        auto *entry = _peers.find(id);
        if (!entry) continue;
        auto p = *entry;
        if (p->lastAnnounced && now - *p->lastAnnounced > 8000) {
            p->lastAnnounced.reset();
            p->address.reset();
            p->port.reset();
            if (p->connected() && !p->channel->isRelayed()) {
                p->channel->markClosed();
                p->channel->transport()->destroy();
            }
            _notify();
        }
        if (canContact(id) && !p->connected() && _hasOutbox(id)) _maybeAutoConnect(p);
    }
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
            AppLog::info(QStringLiteral("Đóng kết nối im lặng với %1").arg(p->contact->name));
            channel->markClosed();
            channel->transport()->destroy();
        } else if (silent > 30000) {
            [](ChatNode *self, std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel) -> QCoro::Task<void> {
                try {
                    QCoro::Task<void> ping = channel->sendJson(Json {{"t", "ping"}});
                    co_await ping;
                } catch (...) {
                    AppLog::info(QStringLiteral("Ping thất bại (%1): %2. Đóng kết nối.")
                                     .arg(p->contact->name, errorText(std::current_exception())));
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
    if (!(_identity.id() < p->id()) && !_hasOutbox(p->id())) return;
    _ensureConnected(p->id());
}

bool ChatNode::_announcementAllowed(const QString &address)
{
    const qint64 now = clock::nowMs();
    auto it = _announcementRates.find(address);
    if (it == _announcementRates.end() || now - it->since > 60000) {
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

void ChatNode::_onAnnouncement(const Announcement &a)
{
    if (_stopped) return;
    if (!isPeerId(a.id) || a.port < 1 || a.port > 65535) return;
    if (!_announcementAllowed(a.address.toString())) return;
    if (_store->removed.contains(a.id)) return;
    auto p = _peer(a.id, a.name.isEmpty() ? std::nullopt : std::optional<QString>(a.name));
    if (!_peers.contains(a.id)) return; // the table is full: no room for an unverified newcomer
    if (a.bye) {
        p->lastAnnounced.reset();
        _notify();
        return;
    }
    const qint64 now = clock::nowMs();
    const bool wasOnline = p->online(now);
    p->address = a.address;
    p->port = quint16(a.port);
    p->lastAnnounced = now;
    p->contact->seen = now;
    // Before telling the screens: the newer-version banner reads it.
    const bool newVersion = a.version && !a.version->isEmpty() && *a.version != p->version;
    if (newVersion) p->version = *a.version;
    if (!wasOnline) {
        if (_discovery) _discovery->announce(false, a.address);
        _notify();
    } else if (newVersion) {
        _notify();
    }
    static const QRegularExpression hashForm(QStringLiteral("^[0-9a-f]{8,64}$"));
    if (p->connected() && a.avatarHash != p->contact->av && (!a.avatarHash || hashForm.match(*a.avatarHash).hasMatch()))
        startDetached(_avatars->_syncAvatar(p, p->channel, a.avatarHash), QStringLiteral("kiểm tra ảnh đại diện"));
    _maybeAutoConnect(p);
}

} // namespace palvero
