#pragma once

#include <QHostAddress>
#include <QMetaType>
#include <QString>
#include <optional>

namespace palvero {

// One discovered peer, from a LAN announcement or an mDNS record.
struct Announcement {
    QString id;
    QString name; // as announced; empty when none was given
    std::optional<QString> avatarHash;
    std::optional<QString> version;
    QHostAddress address;
    qint64 port = 0;
    bool bye = false;
};

} // namespace palvero

Q_DECLARE_METATYPE(palvero::Announcement)
