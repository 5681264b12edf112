#pragma once
// The plain-text summary a user sends to an administrator: the node's state and its recent log,
// never message content.

#include "ui/app_services.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace palvero {

class ChatNode;

struct DiagnosticsFacts {
    QString version, system; // "0.14.2", "linux Debian GNU/Linux 12 (bookworm)"
    QString name, id, fingerprint;
    int port = 0;
    QStringList addresses; // "<interface>: <address>"
    int known = 0, online = 0, connected = 0, groups = 0;
    bool bridgeConfigured = false;
    QString bridgeWhere, bridgeState = QStringLiteral("off");
    std::optional<QString> bridgeError;
    QString downloads;
    std::optional<QString> logFile;
    QStringList log; // oldest first, as the log keeps it
};

QString diagnosticsSummary(const DiagnosticsFacts &facts);
DiagnosticsFacts collectDiagnostics(const ChatNode &node, const QStringList &addresses);
// The machine's IPv4 addresses as "<interface>: <address>"; empty when listing fails.
QStringList interfaceAddresses();

// What the diagnostics dialog reads.
class Diagnostics : public ui::DiagnosticsService {
    Q_OBJECT
public:
    Diagnostics(ChatNode *node, QObject *parent = nullptr) : DiagnosticsService(parent), _node(node) {}
    void load() override;
    QString summary() const override;
    QString dataFolder() const override;

private:
    ChatNode *_node;
    QStringList _addresses;
};

} // namespace palvero
