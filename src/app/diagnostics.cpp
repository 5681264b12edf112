#include "app/diagnostics.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "node/chat_node.h"
#include "wire/udp.h"
#include "wire/bridge_client.h"
#include "store/store.h"

#include <QSysInfo>

namespace palvero {

QString diagnosticsSummary(const DiagnosticsFacts &f)
{
    QString bridge = f.bridgeConfigured ? f.bridgeWhere + QStringLiteral(" · ") + f.bridgeState : QStringLiteral("không dùng");
    if (f.bridgeError) bridge += QStringLiteral(" · ") + *f.bridgeError;
    // Passing both strings to one arg() call fills the markers in a single pass, so a "%1" inside
    // a value stays as it is.
    QStringList lines {
        QStringLiteral("Palvero %1 (%2)").arg(f.version, f.system),
        QStringLiteral("Tên: ") + f.name,
        QStringLiteral("Mã định danh: %1 (%2)").arg(f.fingerprint, f.id),
        QStringLiteral("Cổng chat: %1").arg(f.port),
        QStringLiteral("Card mạng: ") + f.addresses.join(QStringLiteral(", ")),
        QStringLiteral("Số người biết: %1, đang trực tuyến: %2, đang kết nối: %3").arg(f.known).arg(f.online).arg(f.connected),
        QStringLiteral("Nhóm: %1").arg(f.groups),
        QStringLiteral("Máy trung chuyển: ") + bridge,
        QStringLiteral("Thư mục nhận file: ") + f.downloads,
        QStringLiteral("Nhật ký: ") + f.logFile.value_or(QStringLiteral("chưa ghi")),
        QString(),
    };
    // Walks back from the newest entry and stops after 60: with 100 entries, indexes 99 down to
    // 40. An empty log starts at -1 and adds nothing.
    for (qsizetype i = f.log.size() - 1, n = 0; i >= 0 && n < 60; --i, ++n) lines << f.log[i];
    return lines.join(QLatin1Char('\n'));
}

DiagnosticsFacts collectDiagnostics(const ChatNode &node, const QStringList &addresses)
{
    DiagnosticsFacts f;
    f.version = QStringLiteral(PALVERO_VERSION);
    f.system = QStringLiteral("linux ") + QSysInfo::prettyProductName();
    f.name = node.identity().name();
    f.id = node.identity().id();
    f.fingerprint = fingerprint(f.id);
    f.port = node.port();
    f.addresses = addresses;
    // One clock reading serves the whole loop, so the peers are judged online at the same instant.
    const qint64 now = clock::nowMs();
    for (const auto &p : node.peers()) {
        ++f.known;
        f.online += p->online(now) ? 1 : 0;
        f.connected += p->connected() ? 1 : 0;
    }
    f.groups = int(node.groups().size());
    const AppSettings &s = node.settings();
    f.bridgeConfigured = s.bridgeConfigured();
    // Without a client: where it would connect, and "off".
    f.bridgeWhere = s.bridgeHost.trimmed() + QLatin1Char(':') + QString::number(s.bridgePort);
    if (const BridgeClient *client = node.bridgeClient()) {
        f.bridgeWhere = client->where();
        f.bridgeState = bridgeStateName(client->state());
        f.bridgeError = client->lastError();
    }
    f.downloads = node.downloadDir();
    f.logFile = AppLog::logFilePath();
    f.log = AppLog::recent();
    return f;
}

QStringList interfaceAddresses()
{
    QStringList out;
    if (const auto list = systemInterfaces())
        for (const NetInterface &i : *list)
            for (const QHostAddress &a : i.addresses) out << i.name + QStringLiteral(": ") + a.toString();
    return out;
}

void Diagnostics::load()
{
    // Stored before the signal, so a directly connected handler that calls summary() sees the new
    // addresses.
    _addresses = interfaceAddresses();
    Q_EMIT loaded();
}

QString Diagnostics::summary() const { return diagnosticsSummary(collectDiagnostics(*_node, _addresses)); }

QString Diagnostics::dataFolder() const { return _node->store().folder(); }

} // namespace palvero
