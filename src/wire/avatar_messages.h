#pragma once
// The messages about profile pictures: asking for one, the picture itself, and the news that
// one changed. A picture is named by a short hash of its bytes; none is null.

#include "base/json.h"

#include <QString>
#include <optional>

namespace palvero {

// "avatar-get": send me your picture.
Json avatarRequest();

// "avatar": the picture as PNG in Base64, or no picture. Decoding keeps only text fields: the
// receiver checks the size, the Base64 and the hash.
struct AvatarPicture {
    static constexpr const char *kType = "avatar";
    std::optional<QString> hash, png;
    Json toJson() const;
    static AvatarPicture fromJson(const Json &m);
};

// "avatar-new": the sender's picture is now this one (or none).
struct AvatarNews {
    static constexpr const char *kType = "avatar-new";
    std::optional<QString> hash;
    Json toJson() const;
    static AvatarNews fromJson(const Json &m);
};

} // namespace palvero
