#include "ui/profile_state.h"

#include "base/async.h"
#include "node/chat_node.h"
#include "ui/chat_logic.h"
#include "ui/shell_logic.h"
#include "ui/view_registry.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>

namespace palvero::ui {

bool namedAfterMachine(const QString &displayName, const QString &hostName)
{
    const QString host = hostName.section(QLatin1Char('.'), 0, 0).trimmed();
    if (host.isEmpty()) return false;
    const QString name = displayName.trimmed();
    return name == host || name.startsWith(host + QStringLiteral(" ("));
}

ProfileState::ProfileState(ChatNode *node, AvatarState *avatars, QObject *parent)
    : QObject(parent), _node(node), _avatars(avatars)
{
    connect(_node, &ChatNode::changes, this, &ProfileState::changed);
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &e : i.addressEntries())
            if (!e.ip().isLoopback() && !e.ip().isLinkLocal()) _addresses << e.ip().toString();
}

ProfileState *ProfileState::create(QQmlEngine *engine, QJSEngine *) { return provided<ProfileState>(engine); }

QString ProfileState::ownAvatar() const { return _avatars->url(ownId()); }

bool ProfileState::isNamedAfterMachine() const
{
    static const QString host = QHostInfo::localHostName();
    return namedAfterMachine(ownName(), host);
}

QString ProfileState::addressesText() const
{
    QStringList lines;
    for (const QString &a : localAddresses()) lines << a + QLatin1Char(':') + QString::number(_node->port());
    return lines.join(QLatin1Char('\n'));
}

QString ProfileState::downloadsFolder() const
{
    const QString folder = _node->downloadDir();
    QDir().mkpath(folder);
    return folder;
}

QString ProfileState::rename(const QString &name)
{
    try {
        _node->rename(name);
    } catch (...) {
        return errorText(std::current_exception());
    }
    return {};
}

QString ProfileState::setAvatarFromFile(const QString &path)
{
    QFile f(path);
    const std::optional<QByteArray> png = f.open(QIODevice::ReadOnly) ? makeAvatarPng(f.read(64 * 1024 * 1024)) : std::nullopt;
    if (!png) return QStringLiteral("Không đọc được ảnh này");
    startDetached(_node->setAvatar(*png), QStringLiteral("đổi ảnh đại diện"));
    return {};
}

void ProfileState::removeAvatar() { startDetached(_node->setAvatar(std::nullopt), QStringLiteral("bỏ ảnh đại diện")); }

void ProfileState::refreshNetwork() { startDetached(_node->refreshNetwork(), QStringLiteral("làm mới kết nối mạng")); }

void ProfileState::setOnboarded()
{
    AppSettings s = _node->settings();
    if (s.onboarded) return;
    s.onboarded = true;
    startDetached(_node->applySettings(s), QStringLiteral("lưu cài đặt"));
}

AvatarState::AvatarState(ChatNode *node, QObject *parent) : QObject(parent), _node(node)
{
    connect(_node, &ChatNode::changes, this, [this] {
        ++_revision;
        Q_EMIT changed();
    });
}

AvatarState *AvatarState::create(QQmlEngine *engine, QJSEngine *) { return provided<AvatarState>(engine); }

QString AvatarState::url(const QString &id) const
{
    const std::optional<QString> file = _node->avatarFor(id);
    _files->set(id, file);
    if (!file) return {};
    // The hash in the address makes every view load a changed picture afresh.
    std::optional<QString> version;
    if (id == _node->identity().id())
        version = _node->avatarHash();
    else if (auto p = _node->peer(id))
        version = p->contact->av;
    return QStringLiteral("image://avatar/") + id + QLatin1Char('/') + version.value_or(QStringLiteral("0"));
}

QString ProfileState::ownName() const { return _node->identity().name(); }
QString ProfileState::ownId() const { return _node->identity().id(); }
bool ProfileState::onboarded() const { return _node->settings().onboarded; }
int ProfileState::listenPort() const { return _node->port(); }

} // namespace palvero::ui
