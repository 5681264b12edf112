#include "wire/chat_messages.h"

#include <nlohmann/json.hpp>

namespace palvero {

Json TextMessage::toJson() const
{
    Json m {{"t", kType}, {"id", id.toStdString()}};
    if (ts) m["ts"] = *ts;
    m["text"] = text.toStdString();
    return m;
}

std::optional<TextMessage> TextMessage::fromJson(const Json &m)
{
    const auto id = m.find("id");
    const auto text = jsonText(m, "text");
    if (id == m.end() || !isUuid(*id) || !text || text->size() > kMaxTextLength) return std::nullopt;
    return TextMessage {toQString(*id), jsonTime(m, "ts"), *text};
}

Json Receipt::toJson() const { return Json {{"t", kType}, {"id", id.toStdString()}}; }

std::optional<Receipt> Receipt::fromJson(const Json &m)
{
    const auto id = jsonText(m, "id");
    if (!id) return std::nullopt;
    return Receipt {*id};
}

Json Recall::toJson() const
{
    Json m {{"t", kType}};
    if (id) m["id"] = id->toStdString();
    if (marker) m["marker"] = marker->toStdString();
    return m;
}

Recall Recall::fromJson(const Json &m) { return Recall {jsonText(m, "id"), jsonText(m, "marker")}; }

Json RecallAck::toJson() const { return Json {{"t", kType}, {"marker", marker.toStdString()}}; }

std::optional<RecallAck> RecallAck::fromJson(const Json &m)
{
    const auto marker = jsonText(m, "marker");
    if (!marker) return std::nullopt;
    return RecallAck {*marker};
}

Json pingMessage() { return Json {{"t", "ping"}}; }
Json pongMessage() { return Json {{"t", "pong"}}; }

} // namespace palvero
