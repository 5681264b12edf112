#pragma once
// Node options that keep a node on 127.0.0.1: discovery on a private port with loopback as the
// only interface, so nothing reaches the machine's network.

#include "node/chat_node.h"

namespace palvero::test {

inline ChatNode::Options loopbackNodeOptions(quint16 discoveryPort, bool discovery = true)
{
    ChatNode::Options o;
    o.listenAddress = QHostAddress::LocalHost;
    o.discovery = discovery;
    o.discoveryOptions.port = discoveryPort;
    o.discoveryOptions.mdns = false;
    o.discoveryOptions.tickMs = 200;
    o.discoveryOptions.interfaces = [] { return std::optional(QList<NetInterface> {{"lo", {QHostAddress::LocalHost}}}); };
    return o;
}

} // namespace palvero::test
