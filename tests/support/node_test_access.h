#pragma once
// The one way tests, fuzzers and benchmarks reach inside a node: its components, the hub's steps
// that components use, and the steps the hub runs on its own timers and sockets.

#include "discovery/announcement.h"
#include "node/call_signalling.h"
#include "node/chat_node.h"
#include "node/file_transfers.h"
#include "node/group_chat.h"
#include "node/relay_mailbox.h"
#include "wire/secure_channel.h"

namespace palvero {

class NodeTestAccess {
public:
    // What a component sees of the hub.
    static NodeContext &inside(ChatNode &n) { return n; }
    static FileTransfers &files(ChatNode &n) { return *n._files; }
    static GroupChat &groups(ChatNode &n) { return *n._groups; }
    static CallSignalling &calls(ChatNode &n) { return *n._calls; }
    static RelayMailbox &relay(ChatNode &n) { return *n._relay; }

    static QCoro::Task<void> handleMessage(ChatNode &n, std::shared_ptr<PeerState> peer,
                                           std::shared_ptr<SecureChannel> channel, ChannelMessage message)
    {
        return n._handleMessage(std::move(peer), std::move(channel), std::move(message));
    }
    static void tick(ChatNode &n) { n._onTick(); }
    static void checkConnections(ChatNode &n) { n._checkConnections(); }
    static void hearAnnouncement(ChatNode &n, const Announcement &a) { n._onAnnouncement(a); }
    static bool announcementAllowed(ChatNode &n, const QString &address) { return n._announcementAllowed(address); }
};

} // namespace palvero
