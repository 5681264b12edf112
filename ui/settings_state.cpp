#include "ui/settings_state.h"

#include "base/async.h"
#include "crypto/app_lock.h"
#include "node/chat_node.h"
#include "ui/chat_logic.h"
#include "ui/settings_logic.h"
#include "ui/view_registry.h"
#include "wire/bridge_client.h"

namespace palvero::ui {

SettingsState::SettingsState(ChatNode *node, QObject *parent) : QObject(parent), _node(node)
{
    connect(_node, &ChatNode::changes, this, [this] {
        ++_revision;
        Q_EMIT changed();
        Q_EMIT versionsChanged();
    });
    // A crowd coming online is counted once.
    _versionsLater.setSingleShot(true);
    _versionsLater.setInterval(150);
    connect(&_versionsLater, &QTimer::timeout, this, &SettingsState::versionsChanged);
    connect(_node, &ChatNode::peerChanged, this, [this](const QString &id) {
        if (const auto p = _node->peer(id); p && !p->version.isEmpty() && !_versionsLater.isActive()) _versionsLater.start();
    });
}

SettingsState *SettingsState::create(QQmlEngine *engine, QJSEngine *) { return provided<SettingsState>(engine); }

QString SettingsState::bridgeState() const
{
    return _node->bridgeClient() ? bridgeStateName(_node->bridgeClient()->state()) : QStringLiteral("off");
}

QVariantMap SettingsState::settingsDraft() const
{
    const AppSettings &s = _node->settings();
    return {{"bridgeEnabled", s.bridgeEnabled},   {"bridgeHost", s.bridgeHost},
            {"bridgePort", QString::number(s.bridgePort)}, {"bridgeToken", s.bridgeToken},
            {"notifications", s.notifications},   {"startMinimised", s.startMinimised},
            {"updateUrl", s.updateUrl},           {"autoCheckUpdates", s.autoCheckUpdates},
            {"autoLockMinutes", s.autoLockMinutes}, {"lockWhenHidden", s.lockWhenHidden},
            {"reachPolicy", reachRuleName(s.reachPolicy)}};
}
void SettingsState::saveSettings(const QVariantMap &draft, const QJSValue &done)
{
    const QJSValue callback = done;
    const std::function<void(QString)> answer = [callback](const QString &problem) {
        QJSValue cb = callback;
        if (cb.isCallable()) cb.call({QJSValue(problem)});
    };
    const std::optional<AppSettings> next = settingsFromDraft(_node->settings(), draft);
    if (!next) {
        answer(QStringLiteral("Cổng phải là một số từ 1 đến 65535."));
        return;
    }
    startDetached([](ChatNode *node, AppSettings s, std::function<void(QString)> reply) -> QCoro::Task<void> {
        QString problem;
        try {
            QCoro::Task<void> applying = node->applySettings(std::move(s));
            co_await applying;
        } catch (...) {
            problem = QStringLiteral("Chưa lưu được cài đặt: %1").arg(errorText(std::current_exception()));
        }
        reply(problem);
    }(_node, *next, answer), QStringLiteral("lưu cài đặt"));
}

QVariantList SettingsState::versionsAround() const
{
    QVariantList out;
    for (const auto &[version, count] : _node->versionsAround())
        out.append(QVariantMap {{"version", version}, {"count", count}});
    return out;
}

QVariantList SettingsState::blockedPeers() const
{
    QVariantList out;
    for (const QString &id : _node->settings().blocked) {
        const auto p = _node->peer(id);
        out.append(QVariantMap {{"id", id}, {"name", p ? p->contact->name : QStringLiteral("Người lạ")},
                                {"fingerprint", fingerprint(id)}});
    }
    return out;
}

void SettingsState::unblock(const QString &id, const QJSValue &done)
{
    startDetached([](ChatNode *node, QString peer, QJSValue cb) -> QCoro::Task<void> {
        QCoro::Task<void> unblocking = node->unblock(peer);
        co_await unblocking;
        if (cb.isCallable()) cb.call();
    }(_node, id, done), QStringLiteral("bỏ chặn"));
}

void SettingsState::setAppPassword(const QString &password, const QString &repeated, const QJSValue &done)
{
    const QJSValue callback = done;
    if (password.size() < 4 || password != repeated) {
        QJSValue cb = callback;
        if (cb.isCallable()) cb.call({QJSValue(QStringLiteral("Mật khẩu phải từ 4 ký tự và hai ô phải giống nhau"))});
        return;
    }
    startDetached([](ChatNode *node, QString p, QJSValue cb) -> QCoro::Task<void> {
        QString problem;
        try {
            QCoro::Task<AppLock::Verifier> creating = AppLock::create(p);
            const AppLock::Verifier v = co_await creating;
            AppSettings s = node->settings().copy();
            s.lockHash = v.hash;
            s.lockSalt = v.salt;
            QCoro::Task<void> applying = node->applySettings(std::move(s));
            co_await applying;
        } catch (...) {
            problem = QStringLiteral("Chưa lưu được mật khẩu: %1").arg(errorText(std::current_exception()));
        }
        if (cb.isCallable()) cb.call({QJSValue(problem)});
    }(_node, password, callback), QStringLiteral("đặt mật khẩu"));
}

void SettingsState::removeAppPassword()
{
    AppSettings s = _node->settings().copy();
    s.lockHash.clear();
    s.lockSalt.clear();
    startDetached(_node->applySettings(std::move(s)), QStringLiteral("bỏ mật khẩu"));
}

QString SettingsState::bridgeStatus() const
{
    const BridgeClient *client = _node->bridgeClient();
    switch (client ? client->state() : BridgeState::off) {
    case BridgeState::off: return QStringLiteral("Đang tắt");
    case BridgeState::connecting: return QStringLiteral("Đang kết nối…");
    case BridgeState::online: return QStringLiteral("Đã kết nối ") + _node->bridgeWhere();
    case BridgeState::failed: return bridgeFailureAdvice(client->lastError());
    }
    return {};
}

QString SettingsState::bridgeError() const
{
    const BridgeClient *client = _node->bridgeClient();
    return client && client->lastError() ? client->lastError()->trimmed() : QString();
}

QString SettingsState::bridgeAdvice() const
{
    const BridgeClient *client = _node->bridgeClient();
    return bridgeFailureAdvice(client ? client->lastError() : std::nullopt);
}

bool SettingsState::lockEnabled() const { return _node->settings().lockEnabled(); }
QString SettingsState::newerVersionAround() const { return _node->newerVersionAround().value_or(QString()); }
QString SettingsState::updateUrl() const { return _node->settings().updateUrl; }
bool SettingsState::autoCheckUpdates() const { return _node->settings().autoCheckUpdates; }
bool SettingsState::bridgeConfigured() const { return _node->settings().bridgeConfigured(); }
QString SettingsState::bridgeWhere() const { return _node->bridgeWhere(); }

} // namespace palvero::ui
