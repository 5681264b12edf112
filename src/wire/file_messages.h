#pragma once
// The messages of a file's transfer between two nodes, and the two a group member uses to ask
// another for a file. Field names are here only. Every one but the offer names its file by
// "fid"; a message without one is dropped.

#include "base/json.h"

#include <QString>
#include <optional>

namespace palvero {

// "file-offer": a file the sender would send, by name and size.
struct FileOffer {
    static constexpr const char *kType = "file-offer";
    QString fid;                     // a UUID
    std::optional<qint64> ts;        // the sender's clock
    std::optional<QString> name;     // as the sender has it, not yet safe to save under
    std::optional<qint64> size;
    Json toJson() const;
    // Nothing without a UUID; throws FormatError for a time out of range.
    static std::optional<FileOffer> fromJson(const Json &m);
};

// "file-accept": send it from byte `from` (where the receiver's partial copy ends).
struct FileAccept {
    static constexpr const char *kType = "file-accept";
    QString fid;
    qint64 from = 0;
    Json toJson() const;
    static std::optional<FileAccept> fromJson(const Json &m);
};

struct FileDecline {
    static constexpr const char *kType = "file-decline";
    QString fid;
    Json toJson() const;
    static std::optional<FileDecline> fromJson(const Json &m);
};

// "file-start": the chunks that follow begin at byte `from`.
struct FileStart {
    static constexpr const char *kType = "file-start";
    QString fid;
    qint64 from = 0;
    Json toJson() const;
    static std::optional<FileStart> fromJson(const Json &m);
};

// "file-end": all chunks are sent; the receiver checks the whole file against `sha256`.
struct FileEnd {
    static constexpr const char *kType = "file-end";
    QString fid;
    std::optional<QString> sha256; // hex
    Json toJson() const;
    static std::optional<FileEnd> fromJson(const Json &m);
};

// "file-done": the receiver has the file whole (ok) or could not keep it.
struct FileDone {
    static constexpr const char *kType = "file-done";
    QString fid;
    bool ok = false;
    Json toJson() const;
    static std::optional<FileDone> fromJson(const Json &m);
};

// "file-cancel": the transfer stops; `user` says a person chose it, so it reads as cancelled
// rather than failed.
struct FileCancel {
    static constexpr const char *kType = "file-cancel";
    QString fid;
    bool user = false;
    Json toJson() const;
    static std::optional<FileCancel> fromJson(const Json &m);
};

// "gfile-get": a group member asks another for a group's file from byte `from`.
struct GroupFileGet {
    static constexpr const char *kType = "gfile-get";
    QString gid, fid;
    qint64 from = 0;
    Json toJson() const;
    // Nothing without a UUID for the file.
    static std::optional<GroupFileGet> fromJson(const Json &m);
};

// "gfile-miss": the member asked has no copy to give.
struct GroupFileMiss {
    static constexpr const char *kType = "gfile-miss";
    QString fid;
    Json toJson() const;
    static std::optional<GroupFileMiss> fromJson(const Json &m);
};

} // namespace palvero
