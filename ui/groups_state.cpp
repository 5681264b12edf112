#include "ui/groups_state.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "node/chat_node.h"
#include "ui/chat_logic.h"
#include "ui/view_registry.h"

namespace palvero::ui {

GroupsState::GroupsState(ChatNode *node, QObject *parent) : QObject(parent), _node(node)
{
    // A crowd coming online is looked at once.
    _later.setSingleShot(true);
    _later.setInterval(150);
    connect(&_later, &QTimer::timeout, this, [this] {
        ++_revision;
        Q_EMIT changed();
    });
    connect(_node, &ChatNode::changes, this, &GroupsState::_changedSoon);
    connect(_node, &ChatNode::peerChanged, this, &GroupsState::_changedSoon);
    connect(_node, &ChatNode::requestsChanged, this, &GroupsState::_changedSoon);
    connect(_node, &ChatNode::conversationChanged, this, [this](const QString &id) {
        if (isGroupConversation(id)) _changedSoon();
    });
}

GroupsState *GroupsState::create(QQmlEngine *engine, QJSEngine *) { return provided<GroupsState>(engine); }

void GroupsState::_changedSoon()
{
    if (!_later.isActive()) _later.start();
}
namespace {
// Changes a group cannot take (512 members, the last version) are refused by the node; the
// window stays and the log says why.
template<typename F>
auto guardedGroupChange(F &&change) -> decltype(change())
{
    try {
        return change();
    } catch (...) {
        qCWarning(lcScreens).noquote() << QStringLiteral("Không đổi được nhóm: %1").arg(errorText(std::current_exception()));
        return decltype(change())();
    }
}
} // namespace

QString GroupsState::createGroup(const QString &name, const QStringList &ids)
{
    return guardedGroupChange([&] { return _node->createGroup(name, ids).conversationId(); });
}

QVariantList GroupsState::pickCandidates(const QString &filter, const QString &groupConversation) const
{
    const std::optional<Group> g = isGroupConversation(groupConversation) ? _node->group(groupConversation.mid(2)) : std::nullopt;
    const QString needle = filter.toLower();
    const qint64 now = clock::nowMs();
    QVariantList out;
    for (const auto &p : _node->peers()) {
        if (g && g->hasMember(p->id())) continue;
        if (!needle.isEmpty() && !p->contact->name.toLower().contains(needle)) continue;
        out.append(QVariantMap {{"id", p->id()}, {"name", p->contact->name}, {"fingerprint", fingerprint(p->id())},
                                {"online", p->online(now)}});
    }
    return out;
}

QVariantMap GroupsState::groupDetails(const QString &groupConversation) const
{
    std::optional<Group> g = isGroupConversation(groupConversation) ? _node->group(groupConversation.mid(2)) : std::nullopt;
    if (!g && isGroupConversation(groupConversation)) g = _node->groupRequest(groupConversation.mid(2));
    if (!g) return {{"found", false}};
    const QString me = _node->identity().id();
    const bool creator = g->creator == me;
    const bool active = _node->isActiveGroup(*g) && _node->group(g->id); // a request takes no changes
    struct Member {
        QString id, name;
    };
    std::vector<Member> members;
    for (const auto &[id, _] : g->members.entries()) members.push_back({id, _node->memberName(id)});
    std::stable_sort(members.begin(), members.end(), [](const Member &a, const Member &b) { return a.name.toLower() < b.name.toLower(); });
    const qint64 now = clock::nowMs();
    QVariantList rows;
    for (const Member &m : members) {
        const auto p = _node->peer(m.id);
        const bool you = m.id == me;
        rows.append(QVariantMap {
            {"id", m.id},
            {"name", m.name},
            {"title", you ? m.name + QStringLiteral(" (bạn)") : m.name},
            {"subtitle", m.id == g->creator ? QStringLiteral("Trưởng nhóm · ") + fingerprint(m.id) : fingerprint(m.id)},
            {"you", you},
            {"online", you || (p && p->online(now))},
            {"canRemove", creator && active && !you},
        });
    }
    return {{"found", true}, {"name", g->name}, {"active", active}, {"creator", creator}, {"members", rows}};
}

void GroupsState::addGroupMembers(const QString &groupConversation, const QStringList &ids)
{
    if (isGroupConversation(groupConversation) && !ids.isEmpty())
        guardedGroupChange([&] { _node->addGroupMembers(groupConversation.mid(2), ids); });
}

void GroupsState::removeGroupMember(const QString &groupConversation, const QString &peerId)
{
    if (isGroupConversation(groupConversation)) guardedGroupChange([&] { _node->removeGroupMember(groupConversation.mid(2), peerId); });
}

void GroupsState::renameGroup(const QString &groupConversation, const QString &name)
{
    if (isGroupConversation(groupConversation)) guardedGroupChange([&] { _node->renameGroup(groupConversation.mid(2), name); });
}

void GroupsState::leaveGroup(const QString &groupConversation)
{
    if (isGroupConversation(groupConversation)) guardedGroupChange([&] { _node->leaveGroup(groupConversation.mid(2)); });
}

} // namespace palvero::ui
