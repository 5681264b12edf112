#include "node/chat_node.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "discovery/discovery.h"
#include "node/avatars.h"
#include "node/bridge_link.h"
#include "node/call_signalling.h"
#include "node/file_transfers.h"
#include "node/group_chat.h"
#include "node/relay_mailbox.h"
#include "store/search.h"
#include "store/store.h"
#include "wire/transport.h"

#include <QDir>
#include <QPointer>
#include <cmath>
#include <QTimer>
#include <nlohmann/json.hpp>

namespace palvero {

// A message allowance of 600 a minute, refilled in whole seconds: 2 seconds add 20. Calls less
// than a second apart leave `tokensAt` alone, so short gaps still add up to a full second.
bool PeerState::spend(qint64 now)
{
    const qint64 seconds = (now - tokensAt) / 1000;
    if (seconds >= 1) {
        // Computed in 64 bits and clamped before the cast, so a long silence fills the allowance
        // to 600 and cannot overflow it.
        tokens = int(std::clamp<qint64>(tokens + qint64(std::llround(double(seconds) / 60.0 * 600.0)), 0, 600));
        tokensAt = now;
    }
    if (tokens < 1) return false;
    --tokens;
    return true;
}

qint64 PeerState::takeSendToken(qint64 now)
{
    sendTokens = std::min(kSendBurst, sendTokens + double(std::max<qint64>(0, now - sendTokensAt)) / 1000.0 * kSendPerSecond);
    sendTokensAt = now;
    if (sendTokens >= 1) {
        --sendTokens;
        return 0;
    }
    return qint64(std::ceil((1 - sendTokens) / kSendPerSecond * 1000.0));
}

ChatNode::ChatNode(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
                   std::shared_ptr<ChatStore> store)
    : ChatNode(std::move(downloadDir), std::move(identity), std::move(identityFile), std::move(settings), std::move(store), Options())
{
}

ChatNode::ChatNode(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
                   std::shared_ptr<ChatStore> store, Options options)
    : _downloadDir(std::move(downloadDir)), _identity(std::move(identity)), _identityFile(std::move(identityFile)),
      _settings(std::move(settings)), _store(std::move(store)), _options(std::move(options)),
      _avatars(std::make_unique<Avatars>(_context())),
      _relay(std::make_unique<RelayMailbox>(_context(), _options.relayBudgetBytes)),
      _bridge(std::make_unique<BridgeLink>(_context())), _files(std::make_unique<FileTransfers>(_context())),
      _groups(std::make_unique<GroupChat>(_context())), _calls(std::make_unique<CallSignalling>(_context()))
{
    qRegisterMetaType<ChatItem>();
    _buildDispatcher();
    _tick.setInterval(_options.tickMs);
    connect(&_tick, &QTimer::timeout, this, [this] { _onTick(); });
    _throttle.setSingleShot(true);
    connect(&_throttle, &QTimer::timeout, this, [this] { _reportPeers(); });
    connect(_store.get(), &ChatStore::conversationChanged, this, &ChatNode::conversationChanged);
    _progressTimer.setSingleShot(true);
    connect(&_progressTimer, &QTimer::timeout, this, [this] {
        const auto moved = std::exchange(_progressing, {});
        for (const auto &[conversation, item] : moved) _store->announce(conversation, item);
    });
}

void ChatNode::progressed(const QString &conversationId, const QString &itemId)
{
    _progressing.insert({conversationId, itemId});
    if (!_progressTimer.isActive()) _progressTimer.start(_options.throttleMs);
}

ChatNode::~ChatNode() = default;

QCoro::Task<void> ChatNode::setAvatar(std::optional<QByteArray> png) { return _avatars->setAvatar(std::move(png)); }

std::optional<QString> ChatNode::avatarFor(const QString &id) const { return _avatars->avatarFor(id); }

const std::optional<QString> &ChatNode::avatarHash() const { return _avatars->ownHash(); }

// ---- Operations the components carry out

bool ChatNode::heardOwnAnnouncements() const { return _discovery && _discovery->heardOwnAnnouncements(); }
std::optional<QString> ChatNode::storageError() const { return _store->storageError(); }

void ChatNode::_keepUnread()
{
    _store->unread = _unread;
    _store->markUnreadDirty();
}

QString ChatNode::bridgeWhere() const { return _bridge->bridgeWhere(); }
BridgeClient *ChatNode::bridgeClient() const { return _bridge->client(); }

QCoro::Task<ChatItem> ChatNode::sendFile(QString conversationId, QString file)
{
    return _files->sendFile(std::move(conversationId), std::move(file));
}
QCoro::Task<void> ChatNode::acceptFile(QString conversationId, QString itemId)
{
    return _files->acceptFile(std::move(conversationId), std::move(itemId));
}
QCoro::Task<void> ChatNode::declineFile(QString conversationId, QString itemId)
{
    return _files->declineFile(std::move(conversationId), std::move(itemId));
}
QCoro::Task<void> ChatNode::cancelTransfer(QString conversationId, QString itemId)
{
    return _files->cancelTransfer(std::move(conversationId), std::move(itemId));
}

Group ChatNode::createGroup(const QString &name, const QStringList &ids) { return _groups->createGroup(name, ids); }
void ChatNode::addGroupMembers(const QString &groupId, const QStringList &ids) { _groups->addGroupMembers(groupId, ids); }
void ChatNode::removeGroupMember(const QString &groupId, const QString &peerId) { _groups->removeGroupMember(groupId, peerId); }
void ChatNode::renameGroup(const QString &groupId, const QString &name) { _groups->renameGroup(groupId, name); }
void ChatNode::leaveGroup(const QString &groupId) { _groups->leaveGroup(groupId); }
std::optional<ChatItem> ChatNode::sendGroupText(const QString &groupId, const QString &text)
{
    return _groups->sendGroupText(groupId, text);
}
QCoro::Task<std::optional<ChatItem>> ChatNode::sendGroupFile(QString groupId, QString file)
{
    return _groups->sendGroupFile(std::move(groupId), std::move(file));
}
QCoro::Task<void> ChatNode::downloadGroupFile(QString groupId, QString itemId)
{
    return _groups->downloadGroupFile(std::move(groupId), std::move(itemId));
}
QList<Group> ChatNode::groups() const { return _groups->groups(); }
std::optional<Group> ChatNode::group(const QString &groupId) const { return _groups->group(groupId); }
bool ChatNode::isActiveGroup(const Group &group) const { return _groups->isActiveGroup(group); }
QList<Group> ChatNode::groupRequests() const { return _groups->requests(); }
std::optional<Group> ChatNode::groupRequest(const QString &groupId) const { return _groups->request(groupId); }
bool ChatNode::acceptGroupRequest(const QString &groupId) { return _groups->acceptRequest(groupId); }
void ChatNode::declineGroupRequest(const QString &groupId) { _groups->declineRequest(groupId); }
void ChatNode::declineGroupRequestsFrom(const QString &peerId) { _groups->declineRequestsFrom(peerId); }

QCoro::Task<std::shared_ptr<CallSession>> ChatNode::startCall(QString peerId, CallMedia media)
{
    return _calls->startCall(std::move(peerId), media);
}
void ChatNode::acceptCall() { _calls->acceptCall(); }
void ChatNode::endCall(CallEndReason reason) { _calls->endCall(reason); }
QCoro::Task<void> ChatNode::sendCallSignal(Json message) { return _calls->sendCallSignal(std::move(message)); }
void ChatNode::sendCallState(bool cameraOn, bool micOn) { _calls->sendCallState(cameraOn, micOn); }
void ChatNode::markCallConnected() { _calls->markCallConnected(); }
std::shared_ptr<CallSession> ChatNode::currentCall() const { return _calls->currentCall(); }

// ---- Between the file and group components

bool ChatNode::isReceivingFile(const QString &fileId) const { return bool(_files->incoming(fileId)); }
void ChatNode::dropGroupFileFrom(const QString &fileId, const std::shared_ptr<SecureChannel> &channel)
{
    _files->dropGroupFileFrom(fileId, channel);
}
QCoro::Task<GroupFetch> ChatNode::fetchGroupFile(QString conversationId, QString itemId,
                                                 std::shared_ptr<SecureChannel> channel, std::function<bool()> stillWanted)
{
    return _files->fetchGroupFile(std::move(conversationId), std::move(itemId), std::move(channel), std::move(stillWanted));
}
void ChatNode::forgetGroupFileHolders(const QString &itemId) { _groups->_forgetHolders(itemId); }
void ChatNode::forgetGroupFileServing(const QString &peerId, const QString &fileId) { _groups->_forgetServing(peerId, fileId); }
QCoro::Task<void> ChatNode::askNextGroupFileHolder(QString conversationId, QString itemId)
{
    return _groups->_nextGroupHolder(std::move(conversationId), std::move(itemId));
}

void ChatNode::notifyScreens()
{
    if (_stopped) return;
    _peersMayHaveChanged();
    Q_EMIT changes();
}

void ChatNode::_peersMayHaveChanged()
{
    if (_throttle.isActive()) return;
    _throttle.start(_options.throttleMs);
}

void ChatNode::_reportPeers()
{
    if (_stopped) return;
    const qint64 now = clock::nowMs();
    QStringList changed;
    QSet<QString> present;
    present.reserve(qsizetype(_peers.size()));
    for (const QString &id : _peers.keys()) {
        if (_store->removed.contains(id)) continue;
        PeerState &p = **_peers.find(id);
        present.insert(id);
        const bool connected = p.connected();
        // Seen to the minute: what the status line shows.
        PeerState::Shown state {p.online(now), connected, connected && p.channel->isRelayed(), p.remoteOnly(),
                               p.contact->name, p.version, p.contact->seen.value_or(0) / 60000};
        if (p.shown == state) continue;
        p.shown = std::move(state);
        changed.append(id);
    }
    for (const QString &id : std::as_const(_reportedPeers))
        if (!present.contains(id)) changed.append(id);
    _reportedPeers = std::move(present);
    for (const QString &id : std::as_const(changed)) Q_EMIT peerChanged(id);
}

void ChatNode::itemChanged(const ChatItem &item) { _store->markItemDirty(item.peer, item); }

QCoro::Task<void> ChatNode::start()
{
    _store->onChanged = [this] { notifyScreens(); };
    QCoro::Task<void> loading = _store->load();
    co_await loading;
    _unread = _store->unread;
    _avatars->_loadOwnAvatarHash();
    guarded(QStringLiteral("dọn file tạm cũ"), [this] { _files->_prunePartialFiles(); });
    for (const QString &id : _store->contacts.keys()) {
        auto p = std::make_shared<PeerState>();
        p->contact = *_store->contacts.find(id);
        p->tokensAt = clock::nowMs();
        _peers.insert(id, p);
    }
    for (const QString &id : _store->chats.keys())
        if (!isGroupConversation(id)) admitPeer(id);
    _listener = std::make_unique<TcpListener>();
    _listener->onConnection = [this](int fd) { _onIncomingSocket(fd); };
    if (!_listener->listen(_options.listenAddress, _options.listenPort))
        throw SocketError(QStringLiteral("Cannot listen for connections: %1").arg(_listener->errorString()));
    connect(_listener.get(), &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        qCWarning(lcNode).noquote() << QStringLiteral("Lỗi ở cổng lắng nghe: %1").arg(_listener->errorString());
        // Out of descriptors, the server stops accepting: try again once some have been freed.
        QTimer::singleShot(1000, this, [this] {
            if (_listener && !_stopped) _listener->resumeAccepting();
        });
    });
    _port = _listener->serverPort();
    if (_options.discovery) {
        _discovery = std::make_unique<Discovery>([this] { return _avatars->ownHash(); }, [this] { return _identity.name(); },
                                                 _identity.id(), _port, _options.discoveryOptions);
        QCoro::Task<void> discovering = _discovery->start();
        co_await discovering;
        connect(_discovery.get(), &Discovery::announcements, this, [this](const Announcement &a) { _onAnnouncement(a); });
    }
    _tick.start();
    _started = true;
    // Not awaited: an unreachable bridge must not hold up the start.
    if (_settings.bridgeConfigured()) startDetached(_bridge->_startBridge(), QStringLiteral("khởi động máy trung chuyển"));
}

QCoro::Task<void> ChatNode::stop()
{
    if (_stopped) {
        // A second quit waits for the first stop, so nobody ends the process halfway through it.
        const Shared<> stopping = _stopDone;
        QCoro::Task<Unit> waiting = stopping.wait();
        co_await waiting;
        co_return;
    }
    _stopped = true;
    _tick.stop();
    _throttle.stop();
    // Before the channels go, so the peer hears of it and both sides keep a summary.
    guarded(QStringLiteral("kết thúc cuộc gọi"), [this] { _calls->endCall(); });
    {
        QCoro::Task<void> stoppingBridge = guarded(QStringLiteral("dừng máy trung chuyển"), _bridge->_stopBridge());
        co_await stoppingBridge;
    }
    if (_discovery) {
        auto *d = _discovery.get();
        QCoro::Task<void> stopping = guarded(QStringLiteral("dừng dò tìm"), d->stop());
        co_await stopping;
    }
    guarded(QStringLiteral("đóng cổng lắng nghe"), [this] {
        if (_listener) _listener->close();
    });
    for (const QString &id : _peers.keys()) {
        auto &p = *_peers.find(id);
        if (p->connected()) {
            p->channel->markClosed();
            p->channel->transport()->destroy();
        }
    }
    guarded(QStringLiteral("đóng file đang nhận"), [this] { _files->_closeAll(); });
    _store->onChanged = nullptr;
    const std::shared_ptr<ChatStore> store = _store; // kept while it closes, whatever becomes of the node
    QCoro::Task<void> closing = guarded(QStringLiteral("ghi lịch sử"), store->close());
    co_await closing;
    qCInfo(lcNode).noquote() << QStringLiteral("Đã dừng");
    QCoro::Task<void> logStop = AppLog::stop();
    co_await logStop;
    _stopDone.succeed();
}

// A lookup that gives null for an unknown id, whereas _peer creates an entry.
std::shared_ptr<PeerState> ChatNode::peer(const QString &id) const
{
    const auto *p = _peers.find(id);
    return p ? *p : nullptr;
}

// Empty when there is no usable name or another stored contact already has it in folded form. Only
// stored contacts reserve a name, so two strangers may carry the same one.
QString ChatNode::_claimableName(const QString &id, const std::optional<QString> &name) const
{
    if (!name) return {};
    const QString clean = cleanDisplayName(*name);
    if (clean.isEmpty()) return {};
    const QString folded = foldVietnamese(clean);
    // Nobody may pose under the name of another stored contact. Folded names are cached, so a
    // handshake costs a comparison per contact rather than a folding.
    for (const QString &other : _store->contacts.keys()) {
        if (other == id) continue;
        const QString &otherName = (*_store->contacts.find(other))->name;
        // The cache keeps the name a folding was made from. When a contact is renamed the two
        // differ, and the folding is made again.
        auto cached = _foldedNames.find(other);
        if (cached == _foldedNames.end() || cached->first != otherName)
            cached = _foldedNames.insert(other, {otherName, foldVietnamese(otherName)});
        if (cached->second == folded) return {};
    }
    return clean;
}

std::shared_ptr<PeerState> ChatNode::admitPeer(const QString &id, const std::optional<QString> &name, bool verified,
                                           [[maybe_unused]] bool viaRelay)
{
    const QString claimable = _claimableName(id, name);
    // Nobody is written to the contacts file for a handshake alone: only once they did something
    // the user sees (_noteActivity) or the user talked with them (_keepAsContact).
    auto *existing = _peers.find(id);
    if (!existing) {
        if (!verified && int(_peers.size()) >= kMaxPeers) _forgetIdleStrangers();
        if (!verified && int(_peers.size()) >= kMaxPeers) _makeRoomForNewcomer();
        if (!verified && int(_peers.size()) >= kMaxPeers) {
            auto throwaway = std::make_shared<PeerState>();
            throwaway->contact = std::make_shared<Contact>(Contact {id, fingerprint(id), {}, {}, {}, false, false});
            throwaway->tokensAt = clock::nowMs();
            return throwaway;
        }
        auto p = std::make_shared<PeerState>();
        if (const auto *stored = _store->contacts.find(id)) {
            p->contact = *stored;
        } else {
            p->contact = std::make_shared<Contact>(
                Contact {id, claimable.isEmpty() ? fingerprint(id) : claimable, {}, {}, {}, verified && !claimable.isEmpty(), false});
            _strangerOrder.push_back(id);
            if (!verified) {
                // Ids gone from the table are dropped now and then, so the line stays short.
                if (int(_heardOnce.size()) > 2 * kMaxPeers) {
                    QSet<QString> kept;
                    std::erase_if(_heardOnce, [&](const QString &k) {
                        if (!_peers.contains(k) || kept.contains(k)) return true;
                        kept.insert(k);
                        return false;
                    });
                }
                _heardOnce.push_back(id);
            }
        }
        p->tokensAt = clock::nowMs();
        _peers.insert(id, p);
        _forgetIdleStrangers();
        _peersMayHaveChanged();
        return p;
    }
    auto p = *existing;
    Contact &c = *p->contact;
    const bool keep = claimable.isEmpty() || claimable == c.name || (!verified && c.nv);
    bool changed = false;
    if (keep) {
        if (verified && !claimable.isEmpty() && !c.nv) {
            c.nv = true;
            changed = true;
        }
    } else {
        c.name = claimable;
        if (verified) c.nv = true;
        changed = true;
    }
    if (changed && _store->contacts.contains(id)) _store->markContactsDirty();
    if (changed) _peersMayHaveChanged();
    return p;
}

bool ChatNode::_inAnyGroup(const QString &id) const
{
    for (const QString &gid : _store->groups.keys())
        if (_store->groups.find(gid)->hasMember(id)) return true;
    return false;
}

void ChatNode::_forgetIdleStrangers(int looks)
{
    // A few looks per new peer keep its cost constant; strangers that are connected, online or
    // in the middle of something go to the back of the line.
    const qint64 now = clock::nowMs();
    for (; looks > 0 && int(_strangerOrder.size()) > kMaxIdleStrangers; --looks) {
        const QString id = _strangerOrder.front();
        _strangerOrder.pop_front();
        const auto *entry = _peers.find(id);
        if (!entry) continue;
        const auto p = *entry;
        // Kept for good now: no longer a stranger that did nothing.
        if (_store->contacts.contains(id) || _store->chats.contains(id)) continue;
        // A group member heard from or verified is a colleague; one only named in a member list,
        // never heard, may be made up, and takes its place again when a group needs it. The group
        // check, which looks at every group, comes last.
        const bool heard = p->contact->seen || p->contact->nv;
        if (heard && _inAnyGroup(id)) continue;
        if (p->connected() || p->connecting || p->online(now) || _unread.contains(id)) {
            _strangerOrder.push_back(id);
            continue;
        }
        _peers.remove(id);
    }
}

void ChatNode::_makeRoomForNewcomer()
{
    // The table is full of strangers that are busy or were heard lately. One heard only once and
    // never talked with gives way, the oldest first: a flood of made-up ids cannot keep a
    // newcomer out, and someone heard again, talked with or in a group keeps their place.
    for (int looks = 0; int(_peers.size()) >= kMaxPeers && !_heardOnce.empty() && looks < 64; ++looks) {
        const QString id = _heardOnce.front();
        _heardOnce.pop_front();
        const auto *entry = _peers.find(id);
        if (!entry) continue;
        const auto &p = *entry;
        if (p->announcements > 1 || _store->contacts.contains(id) || _store->chats.contains(id)) continue;
        // The cheap checks first: the group check looks at every group.
        if (p->connected() || p->connecting || p->onBridge || _unread.contains(id)) {
            _heardOnce.push_back(id); // busy now; later, perhaps
            continue;
        }
        if (_inAnyGroup(id)) continue;
        _peers.remove(id);
    }
}

void ChatNode::_boundStrangerChannels(const QString &id)
{
    // Each open channel holds a descriptor and buffers; strangers may keep only so many, the
    // oldest giving way, so nobody can run the program out of descriptors with throwaway keys.
    _strangerChannels.remove(id);
    _strangerChannels.push_back(id);
    int open = 0;
    for (auto it = _strangerChannels.begin(); it != _strangerChannels.end();) {
        const auto *entry = _peers.find(*it);
        if (entry && (*entry)->connected() && !_store->contacts.contains(*it)) {
            ++open;
            ++it;
        } else {
            it = _strangerChannels.erase(it);
        }
    }
    while (open > kMaxStrangerChannels && !_strangerChannels.empty()) {
        const QString oldest = _strangerChannels.front();
        _strangerChannels.pop_front();
        if (oldest == id) continue;
        if (const auto *entry = _peers.find(oldest); entry && (*entry)->connected()) {
            (*entry)->disconnect();
            --open;
        }
    }
}

void ChatNode::noteActivity(const QString &id)
{
    if (isGroupConversation(id) || id == _identity.id() || _store->removed.contains(id) || _store->contacts.contains(id)) return;
    if (auto p = peer(id)) {
        _store->contacts.insert(id, p->contact);
        _store->markContactsDirty();
    }
}

void ChatNode::_onIncomingSocket(int fd)
{
    auto transport = std::make_shared<SocketTransport>(fd);
    const QString remote = transport->where();
    // Strangers get no handshake until they prove a key, so how many may wait is bounded, in all
    // and per address: each waiting one may hold up to a frame of memory. When the places are
    // taken, the slowest connection of the address holding the most of them gives way, so a
    // host that keeps connections open cannot keep anybody else out.
    const bool addressFull = _handshakingFrom.value(remote) >= kMaxHandshakesPerAddress;
    // A full address gives up one of its own places. When only the total is full, the empty
    // address leaves the choice to _handshakeToDrop.
    if (addressFull || int(_handshakes.size()) >= kMaxHandshakes) {
        const auto victim = _handshakeToDrop(addressFull ? remote : QString());
        if (!victim) {
            _logRefusal(remote);
            transport->destroy();
            return;
        }
        _logRefusal(victim->remote);
        const auto victimTransport = victim->transport.lock();
        // Released before the transport is destroyed. The dropped handshake ends in
        // _acceptIncoming, which releases the place again; that second release does nothing.
        _releasePlace(victim);
        if (victimTransport) victimTransport->destroy();
    }
    // The place refers to its transport weakly, so waiting in the list does not keep a finished
    // socket alive.
    auto place = std::make_shared<IncomingHandshake>(IncomingHandshake {transport, remote, clock::nowMs(), true});
    _handshakes.push_back(place);
    ++_handshakingFrom[remote];
    QTimer::singleShot(kFirstBytesMs, this, [this, weak = std::weak_ptr<IncomingHandshake>(place)] {
        const auto place = weak.lock();
        if (!place || !place->holdsPlace) return;
        const auto transport = place->transport.lock();
        // One received byte is enough to pass this check. After that, the place can still be taken
        // by a newer connection when places run out.
        if (transport && transport->received() > 0) return;
        _releasePlace(place);
        if (transport) transport->destroy();
    });
    // Not awaited: the handshake goes on by itself, and its place is given back when it ends.
    _acceptIncoming(transport, place);
}

std::shared_ptr<ChatNode::IncomingHandshake> ChatNode::_handshakeToDrop(const QString &address) const
{
    QString from = address;
    if (from.isEmpty()) {
        // Starting at 1 means an address is chosen only if it holds at least two places. With A
        // holding 1 and B holding 3, B is chosen; with one each, `from` stays empty and all places
        // are candidates.
        int most = 1;
        for (auto it = _handshakingFrom.cbegin(); it != _handshakingFrom.cend(); ++it)
            if (it.value() > most) {
                most = it.value();
                from = it.key();
            }
    }
    // The least progress first; among equals the oldest, which had the longest time to make some.
    // A place only just taken is spared while older ones exist: an honest hello is a round trip
    // away, and a stream of new connections must not knock it out before it arrives.
    const qint64 now = clock::nowMs();
    const bool olderExist = std::any_of(_handshakes.begin(), _handshakes.end(), [&](const auto &place) {
        return (from.isEmpty() || place->remote == from) && now - place->since >= kFreshPlaceMs;
    });
    std::shared_ptr<IncomingHandshake> victim;
    qint64 least = 0;
    for (const auto &place : _handshakes) {
        if (!from.isEmpty() && place->remote != from) continue;
        if (olderExist && now - place->since < kFreshPlaceMs) continue;
        const auto transport = place->transport.lock();
        // A transport that is already gone gives -1 and so goes before one that has received
        // nothing.
        const qint64 progress = transport ? transport->received() : -1;
        // The list is in order of arrival and the comparison is strict, so the oldest wins a tie:
        // of 40, 0 and 0 bytes, the second place is dropped.
        if (!victim || progress < least) {
            victim = place;
            least = progress;
        }
    }
    return victim;
}

void ChatNode::_releasePlace(const std::shared_ptr<IncomingHandshake> &place)
{
    // Three ways lead here: being displaced, sending nothing in time, and the end of the
    // handshake. The flag lets only the first of them lower the count.
    if (!place->holdsPlace) return;
    place->holdsPlace = false;
    _handshakes.remove(place);
    // An address without waiting handshakes is removed, so the table holds no more entries than
    // there are places taken.
    if (--_handshakingFrom[place->remote] <= 0) _handshakingFrom.remove(place->remote);
}

void ChatNode::_logAttemptFailure(PeerState &p, const QString &route, const std::exception_ptr &error)
{
    // Only for stored contacts, once until the problem changes or a channel opens, and a few a
    // minute in all: attempts repeat every tick, the error's text may come from whoever answered
    // (a host can claim a contact's id in its announcements), and none of that may fill the log.
    if (!_store->contacts.contains(p.id())) return;
    const QString problem = route + QStringLiteral(": ") + AppLog::oneLine(errorText(error));
    if (p.lastAttemptProblem == problem) return;
    p.lastAttemptProblem = problem;
    const qint64 now = clock::nowMs();
    if (now - _attemptFailuresLogged.since > kRateWindowMs) _attemptFailuresLogged = Rate {0, now};
    if (++_attemptFailuresLogged.count > kLoggedAttemptFailures) return;
    qCInfo(lcNode).noquote() << QStringLiteral("Không kết nối được với %1 qua %2").arg(p.contact->name, problem);
}

void ChatNode::_logConnection(PeerState &p, const QString &route)
{
    p.lastAttemptProblem.clear();
    const QString line = QStringLiteral("Kết nối với %1 qua %2").arg(p.contact->name, route);
    if (_store->contacts.contains(p.id())) {
        qCInfo(lcNode).noquote() << line;
        return;
    }
    // Strangers' connections are logged up to a count a minute, then summed up: a host churning
    // identities must not push everything else out of the log.
    const qint64 now = clock::nowMs();
    if (now - _strangerConnections.since > kRateWindowMs) {
        if (_strangerConnections.count > kLoggedStrangerConnections)
            qCInfo(lcNode).noquote() << QStringLiteral("Thêm %1 kết nối với người lạ trong phút qua không ghi từng dòng")
                             .arg(_strangerConnections.count - kLoggedStrangerConnections);
        _strangerConnections = Rate {0, now};
    }
    if (++_strangerConnections.count <= kLoggedStrangerConnections) qCInfo(lcNode).noquote() << line;
}

void ChatNode::_logRefusal(const QString &address)
{
    // One line per address a minute: a host that keeps trying must not fill the log.
    const qint64 now = clock::nowMs();
    if (_refusals.size() > 4096) _refusals.clear();
    Rate &r = _refusals[address];
    ++r.count;
    if (r.since && now - r.since < kRateWindowMs) return;
    QString line = QStringLiteral("Từ chối kết nối từ %1: quá nhiều kết nối đang bắt tay").arg(address);
    if (r.count > 1) line += QStringLiteral(" (%1 lần trong phút qua)").arg(r.count);
    qCInfo(lcNode).noquote() << line;
    r = Rate {0, now};
}

QCoro::Task<void> ChatNode::_acceptIncoming(std::shared_ptr<SocketTransport> transport, std::shared_ptr<IncomingHandshake> place)
{
    // A stranger's handshake may end long after this node has gone.
    const QPointer<ChatNode> alive(this);
    const QString remote = place->remote;
    std::shared_ptr<SecureChannel> channel;
    try {
        QCoro::Task<std::shared_ptr<SecureChannel>> hs = SecureChannel::handshake(transport, _identity, _avatars->ownHash(), false);
        channel = co_await hs;
    } catch (...) {
        // The handshake has destroyed the transport already.
    }
    if (!alive) {
        if (channel) channel->close();
        co_return;
    }
    _releasePlace(place);
    if (!channel) co_return;
    guarded(QStringLiteral("nhận kết nối"), [&] {
        auto p = admitPeer(channel->peerId(), channel->name(), channel->profileVerified());
        if (!p->address) p->address = QHostAddress(remote);
        registerChannel(channel);
    });
}

QCoro::Task<std::shared_ptr<SecureChannel>> ChatNode::ensureConnected(QString id)
{
    if (_stopped || isBlocked(id)) co_return std::shared_ptr<SecureChannel>();
    auto p = peer(id);
    if (!p) co_return std::shared_ptr<SecureChannel>();
    if (p->connected()) co_return std::shared_ptr<SecureChannel>(p->channel); // a copy, never a move
    if (p->connecting) {
        const Shared<std::shared_ptr<SecureChannel>> pending = *p->connecting;
        QCoro::Task<std::shared_ptr<SecureChannel>> waiting = pending.wait();
        std::shared_ptr<SecureChannel> shared = co_await waiting;
        co_return shared;
    }
    if (!(p->address && p->port) && !_bridge->mayReach(id)) co_return std::shared_ptr<SecureChannel>();
    p->lastAttempt = clock::nowMs();
    Shared<std::shared_ptr<SecureChannel>> attempt;
    p->connecting = attempt;
    std::shared_ptr<SecureChannel> result;
    const QPointer<ChatNode> alive(this); // an attempt may end after the node did
    try {
        QCoro::Task<std::shared_ptr<SecureChannel>> running = _attempt(p);
        result = co_await running;
    } catch (...) {
        if (alive) _logAttemptFailure(*p, QStringLiteral("LAN hoặc máy trung chuyển"), std::current_exception());
    }
    p->connecting.reset();
    attempt.succeed(result);
    co_return result;
}

QCoro::Task<std::shared_ptr<SecureChannel>> ChatNode::_attempt(std::shared_ptr<PeerState> p)
{
    // The LAN when the peer was heard lately or the bridge cannot reach it; else the bridge.
    // An attempt may end after the node did (a host that answers only much later).
    const QPointer<ChatNode> alive(this);
    const qint64 now = clock::nowMs();
    const bool recent = p->heardLately(now);
    if (p->address && p->port && (recent || !_bridge->canReach(p->id()))) {
        const QHostAddress address = *p->address;
        const quint16 port = *p->port;
        try {
            QCoro::Task<std::shared_ptr<SocketTransport>> connecting = connectTcp(address, port, recent ? 3000 : 1000);
            std::shared_ptr<SocketTransport> transport = co_await connecting;
            if (!alive) {
                transport->destroy();
                co_return std::shared_ptr<SecureChannel>();
            }
            QCoro::Task<std::shared_ptr<SecureChannel>> hs =
                SecureChannel::handshake(transport, _identity, _avatars->ownHash(), true, p->id());
            std::shared_ptr<SecureChannel> channel = co_await hs;
            if (!alive) {
                channel->close();
                co_return std::shared_ptr<SecureChannel>();
            }
            co_return registerChannel(channel);
        } catch (...) {
            if (alive) _logAttemptFailure(*p, QStringLiteral("mạng LAN"), std::current_exception());
            p->address.reset();
            p->port.reset();
        }
        if (!alive) co_return std::shared_ptr<SecureChannel>();
    }
    if (_bridge->mayReach(p->id())) {
        try {
            QCoro::Task<std::shared_ptr<SecureChannel>> relayed = _bridge->_connectThrough(p);
            std::shared_ptr<SecureChannel> channel = co_await relayed;
            co_return channel;
        } catch (...) {
            if (alive) _logAttemptFailure(*p, QStringLiteral("máy trung chuyển"), std::current_exception());
        }
    }
    co_return std::shared_ptr<SecureChannel>();
}

std::optional<QString> ChatNode::ownAvatarHash() const { return _avatars->ownHash(); }

std::shared_ptr<SecureChannel> ChatNode::registerChannel(std::shared_ptr<SecureChannel> channel)
{
    if (_stopped) {
        channel->close();
        return nullptr;
    }
    const bool viaRelay = channel->isRelayed() && !channel->outgoing();
    auto p = admitPeer(channel->peerId(), channel->name(), channel->profileVerified(), viaRelay);
    if (p->connected() && p->channel != channel) {
        const QString oldOpener = p->channel->outgoing() ? _identity.id() : p->id();
        const QString newOpener = channel->outgoing() ? _identity.id() : p->id();
        if (oldOpener != newOpener && !(newOpener < oldOpener)) {
            _retire(p, channel, true);
            return p->channel;
        }
        _retire(p, p->channel, false); // read already
    }
    // The route: the peer's address, or the bridge's host and port.
    QString route = channel->where();
    if (channel->isRelayed() && route.startsWith(QLatin1String("qua "))) route = route.mid(4);
    _logConnection(*p, route);
    if (!channel->version().isEmpty()) p->version = channel->version();
    p->channel = channel;
    if (!_store->contacts.contains(p->id())) _boundStrangerChannels(p->id());
    p->contact->seen = clock::nowMs();
    p->nextGroupSync.reset();
    p->digestsUnanswered = 0;
    if (channel->mailboxKey()) p->contact->mbox = base64Encode(*channel->mailboxKey());
    if (_store->contacts.contains(p->id())) _store->markContactsDirty();
    _listen(p, channel);
    // Coalesced: a burst of connections (a host churning identities) redraws the lists once.
    _peersMayHaveChanged();
    _afterConnect(p, channel);
    return channel;
}

QCoro::Task<void> ChatNode::_listen(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel)
{
    try {
        while (true) {
            QCoro::Task<std::optional<ChannelMessage>> reading = channel->next();
            std::optional<ChannelMessage> message = co_await reading;
            if (!message) break;
            QCoro::Task<void> handling = _onMessage(p, channel, std::move(*message));
            co_await handling;
        }
    } catch (const SocketError &) {
        // The connection ended: the channel closes below like any other.
    } catch (...) {
        // A frame that does not decrypt or parse ends the channel. Logged for contacts only: a
        // host making up identities could open and break channels faster than anyone reads.
        if (_store->contacts.contains(p->id()))
            qCWarning(lcNode).noquote() << QStringLiteral("Đóng kênh với %1: %2").arg(p->contact->name, errorText(std::current_exception()));
    }
    _onChannelClosed(p, channel);
}

QCoro::Task<void> ChatNode::_afterConnect(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel)
{
    const QString id = p->id();
    // On its own: a long outbox is paced, and the rest of what a connection starts must not wait.
    startDetached(_flushOutbox(id, channel), QStringLiteral("gửi tin còn chờ"));
    QCoro::Task<void> files = guarded(QStringLiteral("nhận tiếp file dở"), _files->_resumeIncomingFiles(id));
    co_await files;
    QCoro::Task<void> groups = guarded(QStringLiteral("đồng bộ nhóm"), _groups->_syncGroupsWith(p, channel, true));
    co_await groups;
    QCoro::Task<void> relayed = guarded(QStringLiteral("chuyển tin giữ hộ"), _relay->_deliverQueuedTo(p, channel));
    co_await relayed;
    const std::optional<QString> announced = channel->avatarHash();
    QCoro::Task<void> avatar = guarded(QStringLiteral("đồng bộ ảnh đại diện"), _avatars->_syncAvatar(p, channel, announced));
    co_await avatar;
}

void ChatNode::_retire(const std::shared_ptr<PeerState> &p, std::shared_ptr<SecureChannel> channel, bool listen)
{
    if (p->retiring && p->retiring != channel) p->retiring->close();
    p->retiring = channel;
    if (listen) _listen(p, channel);
    QTimer::singleShot(kRetireMs, this, [weak = std::weak_ptr<SecureChannel>(channel)] {
        if (const auto c = weak.lock()) c->close();
    });
}

void ChatNode::_onChannelClosed(const std::shared_ptr<PeerState> &p, const std::shared_ptr<SecureChannel> &channel)
{
    channel->close();
    if (p->retiring == channel) p->retiring.reset();
    if (p->channel == channel) {
        p->channel.reset();
        p->nextGroupSync.reset();
    }
    _files->_onChannelClosed(p->id(), channel);
    _calls->_endCallOnPeerLost(p->id());
    _peersMayHaveChanged();
}

void ChatNode::rename(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return;
    const QString before = _identity.name();
    _identity.setName(trimmed);
    try {
        _identity.save(_identityFile);
    } catch (...) {
        // The name stays what the file says, so the next start agrees with what peers saw.
        _identity.setName(before);
        throw;
    }
    if (_discovery) _discovery->announce();
    // Peers already connected would otherwise keep the old name until they reconnect.
    for (const auto &p : peers())
        if (p->connected())
            startDetached(p->channel->sendJson(p->channel->buildProfile(_identity, _avatars->ownHash())),
                          QStringLiteral("báo tên mới"));
    notifyScreens();
}

QCoro::Task<void> ChatNode::refreshNetwork()
{
    qCInfo(lcNode).noquote() << QStringLiteral("Làm mới kết nối mạng");
    if (_discovery) {
        auto *d = _discovery.get();
        QCoro::Task<void> restarting = guarded(QStringLiteral("làm mới dò tìm"), d->restart());
        co_await restarting;
    }
    const qint64 now = clock::nowMs();
    for (const QString &id : _peers.keys()) {
        auto &p = *_peers.find(id);
        if (p->connected() && (!p->channel->isRelayed() || now - p->channel->lastReceived() > 30000)) p->disconnect();
        p->lastAnnounced.reset();
    }
    if (BridgeClient *client = bridgeClient()) {
        QCoro::Task<void> refreshing = guarded(QStringLiteral("làm mới máy trung chuyển"), client->refresh());
        co_await refreshing;
    }
    notifyScreens();
}

} // namespace palvero
