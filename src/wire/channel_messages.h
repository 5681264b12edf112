#pragma once
// The two messages the secure channel itself speaks: the hello, the only frame sent in the
// clear, and the profile, the hello's name and picture signed again later. Here they are only
// decoded; what the keys and signatures prove is checked by SecureChannel.

#include "base/json.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace palvero {

struct HelloMessage {
    static constexpr const char *kType = "hello";
    static constexpr const char *kApp = "palvero";
    static constexpr int kVersion = 1;
    QString name;                       // as sent: the profile signature covers these bytes
    QByteArray publicKey, ephemeral, signature;
    std::optional<QString> avatarHash;
    QString appVersion;                 // as sent
    // The mailbox key and its signature, when both are texts.
    std::optional<QByteArray> mailboxKey, mailboxSignature;
    std::optional<QByteArray> profileSignature; // nothing when missing or not Base64
    Json toJson() const;
    // Throws HandshakeException for another program or version ("Not a Palvero peer",
    // "Unsupported protocol version <v>") and FormatError for a missing or malformed key or
    // signature. Sizes are not checked here.
    static HelloMessage fromJson(const Json &m);
};

// "profile": a new name or picture, signed over the channel's ephemeral key.
struct ProfileMessage {
    static constexpr const char *kType = "profile";
    QString name;                       // as sent
    std::optional<QString> avatarHash;
    QByteArray signature;
    Json toJson() const;
    static std::optional<ProfileMessage> fromJson(const Json &m); // nothing without name and signature
};

} // namespace palvero
