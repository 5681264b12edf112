#pragma once
// The messages between two nodes about texts: the text, its receipt, its recall, and the
// liveness check. Field names and limits are here only; a decoder gives nothing for a message
// the receiver drops without a word.

#include "base/json.h"

#include <QString>
#include <array>
#include <optional>

namespace palvero {

// "msg": a text from one person to another.
struct TextMessage {
    static constexpr const char *kType = "msg";
    QString id;                  // a UUID; the receipt names it
    std::optional<qint64> ts;    // the sender's clock
    QString text;                // at most kMaxTextLength
    Json toJson() const;
    // Throws FormatError for a time out of range.
    static std::optional<TextMessage> fromJson(const Json &m);
};

// "ack": the text is on the receiver's disk; the sender may forget it.
struct Receipt {
    static constexpr const char *kType = "ack";
    QString id;
    Json toJson() const;
    static std::optional<Receipt> fromJson(const Json &m);
};

// "recall": the sender takes a text back. "marker" is the id of its own notice of the recall,
// which the receiver confirms with a "recall-ack".
struct Recall {
    static constexpr const char *kType = "recall";
    std::optional<QString> id, marker;
    Json toJson() const;
    static Recall fromJson(const Json &m);
};

struct RecallAck {
    static constexpr const char *kType = "recall-ack";
    QString marker;
    Json toJson() const;
    static std::optional<RecallAck> fromJson(const Json &m);
};

// "ping" is answered with "pong"; either only shows the channel is alive.
Json pingMessage();
Json pongMessage();

inline constexpr std::array kChatMessageTypes {"msg", "ack", "recall", "recall-ack", "profile", "ping", "pong"};

} // namespace palvero
