#pragma once

#include "wire/udp.h"

#include <QHostAddress>
#include <QString>

namespace palvero {

// Where announcements go; tests give other ports and a fixed list of interfaces.
struct DiscoveryOptions {
    quint16 port = 45821;
    QHostAddress group = QHostAddress(QStringLiteral("239.255.43.21"));
    quint16 mdnsPort = 5353;
    QHostAddress mdnsGroup = QHostAddress(QStringLiteral("224.0.0.251"));
    bool mdns = true;
    int tickMs = 2000;
    InterfaceLister interfaces = systemInterfaces;
};

} // namespace palvero
