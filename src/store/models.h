#pragma once
// The plain records passed around the node and written to disk by the chat store.

#include "base/clock.h"
#include "base/json.h"

#include <QString>
#include <memory>
#include <optional>

namespace palvero {

// An optional value kept on the heap: rarely present parts of a record then cost one pointer,
// which matters with hundreds of thousands of items in memory.
template<typename T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}
    Boxed(T value) : _p(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed &o) : _p(o._p ? std::make_unique<T>(*o._p) : nullptr) {}
    Boxed(Boxed &&) noexcept = default;
    Boxed &operator=(const Boxed &o)
    {
        _p = o._p ? std::make_unique<T>(*o._p) : nullptr;
        return *this;
    }
    Boxed &operator=(Boxed &&) noexcept = default;
    Boxed &operator=(std::nullopt_t)
    {
        _p.reset();
        return *this;
    }
    bool has_value() const { return bool(_p); }
    explicit operator bool() const { return bool(_p); }
    T *operator->() { return _p.get(); }
    const T *operator->() const { return _p.get(); }
    T &operator*() { return *_p; }
    const T &operator*() const { return *_p; }
    void reset() { _p.reset(); }
    bool operator==(const Boxed &o) const { return _p == o._p || (_p && o._p && *_p == *o._p); }

private:
    std::unique_ptr<T> _p;
};

enum class MessageStatus { pending, sent, delivered, failed };
enum class FileState { pending, offered, transferring, done, declined, failed };
enum class MediaKind { image, video, link, file };
// Who stopped a file on purpose; a failure that nobody chose is `none`.
enum class Canceller : quint8 { none, me, peer };

QString statusName(MessageStatus s);
QString fileStateName(FileState s);

struct FileInfo {
    QString name;
    qint64 size = 0;
    std::optional<QString> sha;
    std::optional<QString> path;
    FileState state = FileState::pending;
    qint64 transferred = 0; // not stored
    // Meaningful while the state is failed; cleared by the next attempt. Older files lack it.
    Canceller cancelledBy = Canceller::none;
    std::optional<QString> problem; // why a received file could not be saved; not stored

    bool operator==(const FileInfo &) const = default;
    Json toJson() const;
    static FileInfo fromJson(const Json &j); // throws FormatError
};

struct Envelope {
    QString body, sig, pub;
    Json toJson() const;
    static Envelope fromJson(const Json &j);
    bool operator==(const Envelope &) const = default;
};

struct ChatItem {
    QString id;
    QString peer; // the conversation id
    bool out = false;
    qint64 ts = 0; // milliseconds since the epoch
    std::optional<QString> text;
    Boxed<FileInfo> file;
    MessageStatus status = MessageStatus::pending;
    std::optional<QString> author;
    Boxed<Envelope> env;
    bool system = false;
    bool recalled = false;

    bool operator==(const ChatItem &) const = default;
    bool isGroup() const;
    Json toJson() const;
    static ChatItem fromJson(const Json &j);
};

struct Contact {
    QString id;
    QString name;
    std::optional<qint64> seen;
    std::optional<QString> mbox;
    std::optional<QString> av;
    bool nv = false;
    // The user wrote to, called, added or connected to this person. Someone who only wrote to
    // the user is kept for their messages but is still a stranger. Older files lack it: true.
    bool talked = true;
    // Removed by the user and back by writing: a stranger until the user answers, whatever
    // groups the two share.
    bool dismissed = false;

    Json toJson() const;
    static Contact fromJson(const Json &j);
};

bool isGroupConversation(const QString &id);
bool isHiddenMarker(const ChatItem &item);

// Milliseconds, rounded towards minus infinity, from microseconds.
constexpr qint64 floorMillis(qint64 micros) { return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000); }

} // namespace palvero

#include <QMetaType>
Q_DECLARE_METATYPE(palvero::ChatItem)
