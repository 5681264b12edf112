#pragma once
// Frames between a node and the internet bridge server: control messages (JSON) and data of
// relayed sessions, both inside the length-prefixed frames of the wire protocol.

#include "wire/protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <nlohmann/json.hpp>
#include <optional>

namespace palvero {

inline constexpr char kBridgeControl = 0x00, kBridgeData = 0x01;
// Signed together with the server's challenge, with nothing in between.
inline constexpr const char *kBridgeAuthLabel = "palvero-bridge-v1";

// The complete frame (length prefix included).
QByteArray bridgeControl(const Json &message);
QByteArray bridgeData(qint64 sid, QByteArrayView data);

struct BridgeFrame {
    std::optional<Json> control; // a control message, or nothing for data
    qint64 sid = -1;             // -1 for control
    QByteArrayView data;         // a view into the parsed payload

    // Throws FormatError: "Empty bridge frame", "Bridge control must be an object",
    // "Short bridge data frame", "Unknown bridge frame kind <n>".
    static BridgeFrame parse(QByteArrayView payload);
};

// The ICE server objects of a list: objects whose "urls" is a text, other keys kept.
// Nothing when the value is not a list.
std::optional<QList<Json>> readIceServers(const Json &value);

} // namespace palvero
