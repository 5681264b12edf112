#pragma once
// The messages of the offline mailbox: a sealed message handed to a holder for someone else or
// to its recipient, and their receipts. The sealed message itself is opaque here.

#include "base/json.h"

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace palvero {

// "relay-put" (hold this for its recipient) and "relay-deliver" (this is for you): one sealed
// message each, an object.
struct RelayEnvelope {
    static constexpr const char *kPut = "relay-put";
    static constexpr const char *kDeliver = "relay-deliver";
    Json env;
    Json toJson(const char *type) const;
    static std::optional<RelayEnvelope> fromJson(const Json &m); // nothing unless "env" is an object
};

// "relay-ok" (the holder keeps it) and "relay-ack" (the recipient has it on disk), by the
// sealed message's id.
struct RelayReceipt {
    static constexpr const char *kOk = "relay-ok";
    static constexpr const char *kAck = "relay-ack";
    QString id;
    Json toJson(const char *type) const;
    static std::optional<RelayReceipt> fromJson(const Json &m);
};

} // namespace palvero
