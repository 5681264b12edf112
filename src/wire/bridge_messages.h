#pragma once
// The control messages between a node and the internet bridge server, one struct each, so
// that both ends read and write the same field names and checks. A decoder gives nothing for a
// message the receiver drops without a word. The ping and pong are the channel's own
// (pingMessage/pongMessage).

#include "base/json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace palvero {

// A relayed session's number; both ends keep it in 32 bits.
bool isBridgeSid(qint64 sid);

// Server → node, first: the challenge the node signs.
struct BridgeHello {
    static constexpr const char *kType = "hello";
    QByteArray challenge;
    Json toJson() const;
    static std::optional<BridgeHello> fromJson(const Json &m); // nothing unless Base64
};

// Node → server: the node's key and its signature over kBridgeAuthLabel + challenge.
struct BridgeAuth {
    static constexpr const char *kType = "auth";
    static constexpr int kVersion = 1;
    QString id;
    QByteArray publicKey, signature;
    QString name;
    std::optional<QString> token; // the office's code, when the server asks for one
    Json toJson() const;
    // Nothing unless version 1, a peer id, a 32-byte key and a signature (the server says
    // "Sai thông tin xác thực"). The name comes back cleaned.
    static std::optional<BridgeAuth> fromJson(const Json &m);
};

// One entry of the roster in "ready".
struct BridgePeer {
    QString id, name;
    Json toJson() const;
};

// Server → node after a good "auth": the ICE servers, whether a roster is kept, and who is
// online now.
struct BridgeReady {
    static constexpr const char *kType = "ready";
    Json ice;                      // a list of ICE server objects, as configured
    bool roster = true;
    QList<BridgePeer> peers;       // left out when roster is false
    // Without "peers": the server appends the list it keeps encoded.
    Json toJson() const;
    // Peers with a valid id only, names cleaned. A missing or non-false "roster" counts as
    // kept. Nothing else is required.
    static BridgeReady fromJson(const Json &m);
};

// "online" (with name) and "offline" (without): news of the roster.
struct BridgePresence {
    static constexpr const char *kOnline = "online";
    static constexpr const char *kOffline = "offline";
    QString id;
    QString name;
    Json toJson(const char *type) const;
    // An "online" needs a peer id; an "offline" any text.
    static std::optional<BridgePresence> fromJson(const Json &m, const char *type);
};

// Node → server: a session to a peer, answered by "opened" or an "error" with the same rid.
struct BridgeOpen {
    static constexpr const char *kType = "open";
    qint64 rid = 0;
    std::optional<QString> to;
    Json toJson() const;
    static std::optional<BridgeOpen> fromJson(const Json &m); // nothing without a rid
};

// "opened" (to the node that asked, with its rid) and "incoming" (to the other end): a session
// with a peer.
struct BridgeSession {
    static constexpr const char *kOpened = "opened";
    static constexpr const char *kIncoming = "incoming";
    std::optional<qint64> rid; // "opened" only
    qint64 sid = 0;
    QString peer;
    Json toJson() const; // "opened" when rid is set
    // Nothing unless the sid fits and peer is a peer id (and, for "opened", a rid).
    static std::optional<BridgeSession> fromJson(const Json &m, const char *type);
};

// "close" (node → server, a session of its own) and "closed" (server → node).
struct BridgeClose {
    static constexpr const char *kClose = "close";
    static constexpr const char *kClosed = "closed";
    qint64 sid = 0;
    Json toJson(const char *type) const;
    static std::optional<BridgeClose> fromJson(const Json &m); // nothing without an integer sid
};

// Server → node: a refusal, of an "open" when rid is set, else of the connection.
struct BridgeError {
    static constexpr const char *kType = "error";
    std::optional<qint64> rid;
    QString message;
    Json toJson() const;
    static BridgeError fromJson(const Json &m); // "Máy trung chuyển báo lỗi" when msg is missing
};

// Server → node at any time: new ICE servers.
inline constexpr const char *kBridgeIceType = "ice";

} // namespace palvero
