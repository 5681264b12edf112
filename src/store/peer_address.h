#pragma once
// Peer ids as people send them to each other: pasted from a chat, a mail or a link, with the
// spaces, dashes and full stops that come along, and what to tell the user when it is no id.

#include <QString>
#include <optional>

namespace palvero {

struct PeerAddress {
    std::optional<QString> id;   // found
    std::optional<QString> name; // the link's suggested name
    QString problem;             // otherwise, for the user
    bool found() const { return id.has_value(); }
};

PeerAddress parsePeerAddress(const QString &text, const QString &ownId);
// "palvero://peer/<id>"
QString peerLink(const QString &id);
// Upper case, in groups of eight joined by "-", for reading aloud or copying by hand.
QString groupedPeerId(const QString &id);

} // namespace palvero
