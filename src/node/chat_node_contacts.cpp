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
#include "wire/transport.h"

#include <QHostInfo>
#include <nlohmann/json.hpp>

namespace palvero {

bool ChatNode::isBlocked(const QString &id) const { return _settings.blocked.contains(id); }

// A given channel is judged in place of p.channel, so a packet can be tested by the connection it
// came over. A missing, closed or relayed channel is not local.
bool ChatNode::_isLocalPeer(const PeerState &p, const std::shared_ptr<SecureChannel> &channel) const
{
    const auto &c = channel ? channel : p.channel;
    return c && !c->closed() && !c->isRelayed();
}

bool ChatNode::_policyAllows(const QString &id) const
{
    switch (_settings.reachPolicy) {
    case ReachRule::everyone:
        return true;
    case ReachRule::contacts:
        return isKnown(id);
    case ReachRule::nobody:
        return false;
    }
    // A value outside the three cases refuses rather than admits.
    return false;
}

// Judges by the channel the peer holds now. With ReachRule::nobody, an unblocked peer on an open
// direct channel still passes, while the same peer over a relay is refused.
bool ChatNode::mayReachMe(const QString &id) const
{
    if (isBlocked(id)) return false;
    if (auto p = peer(id); p && _isLocalPeer(*p)) return true;
    return _policyAllows(id);
}

bool ChatNode::mayReachMeOver(const PeerState &p, const std::shared_ptr<SecureChannel> &channel) const
{
    if (isBlocked(p.id())) return false;
    if (_isLocalPeer(p, channel)) return true;
    return _policyAllows(p.id());
}

bool ChatNode::isKnown(const QString &id) const
{
    // Someone who only wrote to the user is stored, but known only once the user answered.
    if (const auto *c = _store->contacts.find(id)) {
        if ((*c)->talked) return true;
        if ((*c)->dismissed) return false;
    }
    // Sharing a group counts only in groups the user or a stored contact made: anybody can
    // sign a group that lists the user, and that must not open the way around the reach rule.
    for (const QString &gid : _store->groups.keys()) {
        const Group &g = *_store->groups.find(gid);
        if (!g.hasMember(id) || !g.hasMember(_identity.id())) continue;
        if (g.creator == _identity.id()) return true;
        if (const auto *c = _store->contacts.find(g.creator); c && (*c)->talked) return true;
    }
    return false;
}

// Own id and groups are sorted out first, since isKnown expects the id of another person.
bool ChatNode::isStranger(const QString &id) const
{
    if (id == _identity.id() || isGroupConversation(id)) return false;
    return !isKnown(id);
}

// Needs a peer record: without one the answer is false and the bridge is not asked. An offline
// peer still counts when the bridge can reach it.
bool ChatNode::canContact(const QString &id) const
{
    if (isBlocked(id)) return false;
    auto p = peer(id);
    if (!p) return false;
    return p->online(clock::nowMs()) || _bridge->canReach(id);
}

void ChatNode::keepAsContact(const QString &id)
{
    if (isGroupConversation(id) || id == _identity.id() || _store->removed.contains(id)) return;
    if (const auto *stored = _store->contacts.find(id)) {
        if (!(*stored)->talked || (*stored)->dismissed) {
            (*stored)->talked = true;
            (*stored)->dismissed = false;
            _store->markContactsDirty();
        }
        return;
    }
    if (auto p = peer(id)) {
        p->contact->talked = true;
        p->contact->dismissed = false;
        _store->contacts.insert(id, p->contact);
        _store->markContactsDirty();
    }
}

void ChatNode::_unremove(const QString &id)
{
    if (!_store->removed.remove(id)) return;
    _store->markRemovedDirty();
    _peersMayHaveChanged();
    if (auto p = peer(id); p && p->contact->nv && !_store->contacts.contains(id)) {
        _store->contacts.insert(id, p->contact);
        _store->markContactsDirty();
    }
}

void ChatNode::addContact(const QString &id, const QString &name)
{
    if (!isPeerId(id) || id == _identity.id()) throw ArgumentError("Invalid contact");
    _unremove(id);
    auto p = admitPeer(id, name);
    if (!_peers.contains(id)) _peers.insert(id, p); // also when the table is full
    keepAsContact(id);
    tellConversationChanged(id);
    notifyScreens();
}

QCoro::Task<void> ChatNode::block(QString id)
{
    if (!isPeerId(id) || id == _identity.id() || isBlocked(id)) co_return;
    _settings.blocked = QStringList(_settings.blocked) << id;
    QCoro::Task<void> saving = _store->saveSettings(_settings);
    co_await saving;
    qCInfo(lcNode).noquote() << QStringLiteral("Đã chặn %1").arg(fingerprint(id));
    QCoro::Task<void> stopping = _stopBlockedPeer(id);
    co_await stopping;
    tellConversationChanged(id);
    notifyScreens();
}

// Shared by block and applySettings, so an id blocked through the settings loses its unread count
// and its current call in the same way.
QCoro::Task<void> ChatNode::_stopBlockedPeer(QString id)
{
    if (_unread.remove(id)) _keepUnread();
    if (const auto call = _calls->currentCall(); call && call->peerId == id) _calls->endCall(CallEndReason::declined);
    co_return;
}

QCoro::Task<void> ChatNode::unblock(QString id)
{
    if (!isBlocked(id)) co_return;
    QStringList without = _settings.blocked;
    without.removeAll(id);
    _settings.blocked = without;
    QCoro::Task<void> saving = _store->saveSettings(_settings);
    co_await saving;
    qCInfo(lcNode).noquote() << QStringLiteral("Đã bỏ chặn %1").arg(fingerprint(id));
    tellConversationChanged(id);
    notifyScreens();
}

QCoro::Task<std::shared_ptr<PeerState>> ChatNode::connectTo(QString host, quint16 port)
{
    QHostAddress address(host);
    if (address.isNull()) {
        // Looked up in the background: a slow name server must not freeze the program.
        Shared<QHostInfo> found;
        QHostInfo::lookupHost(host, this, [found](const QHostInfo &info) mutable { found.succeed(info); });
        QCoro::Task<QHostInfo> lookingUp = found.wait();
        const QHostInfo info = co_await lookingUp;
        if (info.addresses().isEmpty()) throw SocketError(QStringLiteral("Cannot find the address of %1").arg(host));
        // The node listens on IPv4 only: a name that also has an IPv6 address is reached over IPv4.
        address = info.addresses().first();
        for (const QHostAddress &a : info.addresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                address = a;
                break;
            }
    }
    QCoro::Task<std::shared_ptr<SocketTransport>> connecting = connectTcp(address, port, 5000);
    std::shared_ptr<SocketTransport> transport = co_await connecting;
    QCoro::Task<std::shared_ptr<SecureChannel>> hs = SecureChannel::handshake(transport, _identity, _avatars->ownHash(), true);
    std::shared_ptr<SecureChannel> channel = co_await hs;
    _unremove(channel->peerId());
    auto p = admitPeer(channel->peerId(), channel->name(), channel->profileVerified());
    p->address = address;
    p->port = port;
    registerChannel(channel);
    // The user typed this address: whoever answers is someone the user means to talk with.
    keepAsContact(channel->peerId());
    co_return p;
}

QCoro::Task<void> ChatNode::applySettings(AppSettings next)
{
    const bool bridgeChanged = next.bridgeEnabled != _settings.bridgeEnabled || next.bridgeHost != _settings.bridgeHost
                               || next.bridgePort != _settings.bridgePort || next.bridgeToken != _settings.bridgeToken;
    QStringList newlyBlocked;
    for (const QString &id : next.blocked)
        if (!isBlocked(id) && !newlyBlocked.contains(id)) newlyBlocked.append(id);
    // Conversations whose flags the new settings change are told below, one by one.
    QSet<QString> flagged;
    for (QStringList AppSettings::*list : {&AppSettings::pinned, &AppSettings::muted, &AppSettings::hidden, &AppSettings::blocked}) {
        const QSet<QString> before((_settings.*list).begin(), (_settings.*list).end()), after((next.*list).begin(), (next.*list).end());
        flagged += (before - after) + (after - before);
    }
    _settings = next; // the live object keeps its identity; every field takes the new value
    QCoro::Task<void> saving = _store->saveSettings(_settings);
    co_await saving;
    for (const QString &id : newlyBlocked) {
        QCoro::Task<void> stopping = _stopBlockedPeer(id);
        co_await stopping;
    }
    if (bridgeChanged && !_stopped) {
        QCoro::Task<void> restarting = _bridge->_startBridge();
        co_await restarting;
    }
    for (const QString &id : std::as_const(flagged)) tellConversationChanged(id);
    notifyScreens();
}

} // namespace palvero
