// The screens' lists follow the node's precise changes: an event touches the rows it concerns
// and no others.
#include "ui/screens.h"
#include "node_fixture.h"
#include "node_test_access.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace {

using namespace palvero;
using namespace palvero::ui;

void settle(int ms) { test::waitFor([] { return false; }, ms); }

// Every change a model reports, in words a failure can show.
struct RowLog {
    QStringList events;
    QList<QPair<int, QList<int>>> changed; // row, roles (empty: all)

    explicit RowLog(QAbstractItemModel *model)
    {
        QObject::connect(model, &QAbstractItemModel::dataChanged, [this](const QModelIndex &a, const QModelIndex &b, const QList<int> &roles) {
            for (int r = a.row(); r <= b.row(); ++r) changed.append({r, roles});
            events << QString("changed %1-%2").arg(a.row()).arg(b.row());
        });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex &, int a, int b) {
            events << QString("inserted %1-%2").arg(a).arg(b);
        });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex &, int a, int b) {
            events << QString("removed %1-%2").arg(a).arg(b);
        });
        QObject::connect(model, &QAbstractItemModel::rowsMoved, [this](const QModelIndex &, int a, int, const QModelIndex &, int to) {
            events << QString("moved %1 to %2").arg(a).arg(to);
        });
        QObject::connect(model, &QAbstractItemModel::modelReset, [this] { events << "reset"; });
    }
    void clear()
    {
        events.clear();
        changed.clear();
    }
    QString text() const { return events.join(", "); }
};

QString idAt(QAbstractItemModel *model, int row, const char *role)
{
    const int r = model->roleNames().key(role);
    return model->data(model->index(row, 0), r).toString();
}

int rowOf(QAbstractItemModel *model, const QString &id, const char *role)
{
    for (int i = 0; i < model->rowCount(); ++i)
        if (idAt(model, i, role) == id) return i;
    return -1;
}

class ModelRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Colleagues who talked before, and one open conversation with a long history.
        for (int i = 0; i < 40; ++i) {
            const QString id = QString::fromLatin1(crypto::sha256(QByteArray::number(i)).toHex().left(40));
            a.node->addContact(id, QString("Đồng nghiệp %1").arg(i, 2, 10, QChar('0')));
            ChatItem old;
            old.id = test::uuid();
            old.peer = id;
            old.ts = 1000 + i;
            old.text = "cũ";
            old.status = MessageStatus::delivered;
            a.store->add(old);
        }
        for (int i = 0; i < 500; ++i) {
            ChatItem mine;
            mine.id = test::uuid();
            mine.peer = x.id();
            mine.out = true;
            mine.ts = clock::nowMs() - 1000 + i; // today, so a new text needs no day row
            mine.text = QString("tin %1").arg(i);
            mine.status = MessageStatus::delivered;
            a.store->add(mine);
        }
        model.conversation().open(x.id());
        settle(400); // the presence reports of the setup have gone by
    }

    // A text that came into a conversation that is not open.
    void addTextTo(const QString &conversation)
    {
        ChatItem text;
        text.id = test::uuid();
        text.peer = conversation;
        text.ts = clock::nowMs() + 10;
        text.text = "xin chào";
        text.status = MessageStatus::delivered;
        a.store->add(text);
    }
    // A 500 MB file on its way in the open conversation, its row shown.
    ChatItem addTransferringFile()
    {
        ChatItem file;
        file.id = test::uuid();
        file.peer = x.id();
        file.ts = clock::nowMs();
        file.file = FileInfo {"báo cáo.pdf", 500 << 20, {}, {}, FileState::transferring, 0};
        file.status = MessageStatus::delivered;
        a.store->add(file);
        settle(300);
        return file;
    }

    test::NodeBox a {"Ngọc", test::privateDiscoveryPort(), false};
    test::TestPeer x {*a.node, false, Identity::generate("Xuân")};
    Screens model {a.node.get()};
    QAbstractItemModel *conversations = qobject_cast<QAbstractItemModel *>(model.home().conversations());
    QAbstractItemModel *messages = qobject_cast<QAbstractItemModel *>(model.conversation().messages());
    QAbstractItemModel *contacts = qobject_cast<QAbstractItemModel *>(model.home().contacts());
    QAbstractItemModelTester checkConversations {conversations, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QAbstractItemModelTester checkMessages {messages, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QAbstractItemModelTester checkContacts {contacts, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(ModelRows, AnIncomingTextChangesItsConversationRowAndAddsOneMessageRow)
{
    RowLog list(conversations), rows(messages), people(contacts);
    const int before = messages->rowCount();
    const QString id = test::uuid();
    x.send({{"t", "msg"}, {"id", id.toStdString()}, {"ts", clock::nowMs()}, {"text", "anh ơi"}});
    ASSERT_TRUE(test::waitFor([&] { return messages->rowCount() == before + 1; }));
    settle(300);
    EXPECT_EQ(rows.text(), "inserted 0-0");
    EXPECT_EQ(idAt(messages, 0, "itemId"), id);
    EXPECT_TRUE(rows.changed.isEmpty());
    // The conversation's row, and no other, changed (it was at the top already).
    const int at = rowOf(conversations, x.id(), "conversationId");
    ASSERT_EQ(at, 0);
    ASSERT_FALSE(list.changed.isEmpty()) << list.text().toStdString();
    for (const auto &[row, roles] : list.changed) EXPECT_EQ(row, at) << list.text().toStdString();
    EXPECT_FALSE(list.text().contains("inserted") || list.text().contains("removed")) << list.text().toStdString();
    EXPECT_EQ(people.text(), "");
    EXPECT_EQ(a.node->unread(x.id()), 0); // read, since it is open

    // A text to a conversation further down moves its row up and changes it, nothing else.
    const QString far = idAt(conversations, conversations->rowCount() - 1, "conversationId");
    list.clear();
    rows.clear();
    addTextTo(far);
    EXPECT_EQ(rowOf(conversations, far, "conversationId"), 0);
    EXPECT_TRUE(list.text().startsWith("moved")) << list.text().toStdString();
    for (const auto &[row, roles] : list.changed) EXPECT_EQ(row, 0) << list.text().toStdString();
    EXPECT_EQ(rows.text(), "");
}

TEST_F(ModelRows, AProgressTickChangesOneRoleOfOneRow)
{
    const ChatItem file = addTransferringFile();
    RowLog list(conversations), rows(messages);
    for (int tick = 1; tick <= 3; ++tick) {
        a.node->store().findForUpdate(x.id(), file.id)->file->transferred = tick * (50 << 20);
        NodeTestAccess::inside(*a.node).progressed(x.id(), file.id);
        ASSERT_TRUE(test::waitFor([&] { return rows.changed.size() == tick; })) << rows.text().toStdString();
    }
    EXPECT_EQ(rows.text(), "changed 0-0, changed 0-0, changed 0-0");
    for (const auto &[row, roles] : rows.changed) EXPECT_EQ(roles, QList<int> {MessageListModel::FileRole});
    EXPECT_TRUE(messages->data(messages->index(0, 0), MessageListModel::FileRole).toMap()["progressText"].toString().contains("150"));
    EXPECT_EQ(list.text(), ""); // the conversation's line reads the same
}

// Each screen area's state hears only the events that concern it: a file's progress moves no
// header, count, setting or profile, and a text elsewhere leaves the open conversation alone.
TEST_F(ModelRows, EachStateObjectHearsOnlyItsOwnEvents)
{
    const ChatItem file = addTransferringFile();
    QSignalSpy header(&model.conversation(), &ConversationState::headerChanged);
    QSignalSpy opened(&model.conversation(), &ConversationState::openChanged);
    QSignalSpy history(&model.conversation(), &ConversationState::historyChanged);
    QSignalSpy sendable(&model.composer(), &Composer::canSendChanged);
    QSignalSpy counts(&model.home(), &HomeState::countsChanged);
    QSignalSpy settings(&model.settings(), &SettingsState::changed);
    QSignalSpy profile(&model.profile(), &ProfileState::changed);
    QSignalSpy groups(&model.groups(), &GroupsState::changed);
    RowLog rows(messages);
    a.node->store().findForUpdate(x.id(), file.id)->file->transferred = 100 << 20;
    NodeTestAccess::inside(*a.node).progressed(x.id(), file.id);
    ASSERT_TRUE(test::waitFor([&] { return rows.changed.size() == 1; })) << rows.text().toStdString();
    settle(200);
    EXPECT_EQ(history.size(), 1); // the media library reads the history again
    for (QSignalSpy *quiet : {&header, &opened, &sendable, &counts, &settings, &profile, &groups})
        EXPECT_EQ(quiet->size(), 0) << quiet->signal().toStdString();

    // A text to a conversation that is not open.
    history.clear();
    rows.clear();
    const QString far = idAt(conversations, conversations->rowCount() - 1, "conversationId");
    ASSERT_NE(far, x.id());
    addTextTo(far);
    settle(200);
    EXPECT_EQ(rowOf(conversations, far, "conversationId"), 0);
    EXPECT_EQ(rows.text(), "");
    for (QSignalSpy *quiet : {&header, &opened, &history, &sendable, &settings, &profile, &groups})
        EXPECT_EQ(quiet->size(), 0) << quiet->signal().toStdString();
}

// Rows added one by one as texts arrive are the rows a fresh look at the history makes.
TEST_F(ModelRows, ArrivingTextsLayOutAsAFreshLookWould)
{
    const qint64 now = clock::nowMs();
    struct Next {
        bool out;
        qint64 at; // after the setup's history
        bool notice;
    };
    for (const Next &n : {Next {false, 1000, false}, Next {false, 2000, false}, Next {true, 3000, false},
                          Next {true, 400'000, false}, Next {false, 401'000, true}, Next {false, 402'000, false}}) {
        ChatItem i;
        i.id = test::uuid();
        i.peer = x.id();
        i.out = n.out;
        i.ts = now + n.at;
        i.text = n.notice ? "Xuân đã đổi tên" : "tin";
        i.system = n.notice;
        i.status = MessageStatus::delivered;
        a.store->add(i);
    }
    const auto rowsOf = [](QAbstractItemModel *m) {
        QStringList out;
        for (int r = 0; r < m->rowCount(); ++r) {
            QStringList cells;
            for (const char *role : {"kind", "itemId", "first", "last"})
                cells << m->data(m->index(r, 0), m->roleNames().key(role)).toString();
            out << cells.join(' ');
        }
        return out;
    };
    Screens fresh(a.node.get());
    fresh.conversation().open(x.id());
    auto *freshRows = qobject_cast<QAbstractItemModel *>(fresh.conversation().messages());
    // The fresh one shows a window of the newest 300, whose oldest row starts a run at the
    // window's edge; the open one kept what it had and grew.
    const QStringList open = rowsOf(messages), afresh = rowsOf(freshRows);
    ASSERT_GE(open.size(), afresh.size());
    for (qsizetype r = 0; r + 2 < afresh.size(); ++r)
        ASSERT_EQ(open[r].toStdString(), afresh[r].toStdString()) << "row " << r;
}

// A message that settles joins its neighbours' run: the rows around it change with it.
TEST_F(ModelRows, AMessageThatSettlesJoinsTheRunBeforeIt)
{
    ChatItem waiting;
    waiting.id = test::uuid();
    waiting.peer = x.id();
    waiting.out = true;
    waiting.ts = clock::nowMs();
    waiting.text = "đang gửi";
    waiting.status = MessageStatus::pending;
    a.store->add(waiting);
    const auto flag = [&](int row, const char *role) {
        return messages->data(messages->index(row, 0), messages->roleNames().key(role)).toBool();
    };
    ASSERT_EQ(idAt(messages, 0, "itemId"), waiting.id);
    EXPECT_TRUE(flag(0, "first"));
    EXPECT_TRUE(flag(1, "last"));
    a.store->update(x.id(), waiting.id, [](ChatItem &i) { i.status = MessageStatus::delivered; });
    EXPECT_FALSE(flag(0, "first"));
    EXPECT_FALSE(flag(1, "last"));
}

TEST_F(ModelRows, ANewPeerAddsOneContactRowAndOneConversationRow)
{
    RowLog list(conversations), rows(messages), people(contacts);
    const int before = contacts->rowCount();
    test::TestPeer newcomer(*a.node, false, Identity::generate("Người mới"));
    ASSERT_TRUE(test::waitFor([&] { return contacts->rowCount() == before + 1; }));
    settle(300);
    EXPECT_TRUE(people.text().startsWith("inserted")) << people.text().toStdString();
    EXPECT_EQ(people.events.size(), 1) << people.text().toStdString();
    EXPECT_NE(rowOf(contacts, newcomer.id(), "peerId"), -1);
    EXPECT_EQ(list.events.size(), 1) << list.text().toStdString();
    EXPECT_NE(rowOf(conversations, newcomer.id(), "conversationId"), -1);
    EXPECT_EQ(rows.text(), "");
    // Going away changes that row alone.
    people.clear();
    newcomer.ours->close();
    ASSERT_TRUE(test::waitFor([&] { return !people.events.isEmpty(); }));
    settle(300);
    for (const auto &[row, roles] : people.changed) EXPECT_EQ(idAt(contacts, row, "peerId"), newcomer.id());
}

// The lists made from events agree with the lists made afresh.
TEST_F(ModelRows, EventsLeaveTheSameListsAsAFreshLook)
{
    for (int i = 0; i < 5; ++i) {
        ChatItem t;
        t.id = test::uuid();
        t.peer = idAt(conversations, conversations->rowCount() - 1 - i, "conversationId");
        t.ts = clock::nowMs() + i;
        t.text = "mới";
        t.status = MessageStatus::delivered;
        a.store->add(t);
    }
    test::run(a.node->setPinned(idAt(conversations, 10, "conversationId"), true));
    a.node->markUnread(idAt(conversations, 20, "conversationId"));
    test::run(a.node->deleteConversation(idAt(conversations, 30, "conversationId")));
    settle(300);
    const auto snapshot = [](QAbstractItemModel *m, const char *role) {
        QStringList out;
        for (int i = 0; i < m->rowCount(); ++i)
            out << idAt(m, i, role) + "|" + m->data(m->index(i, 0), m->roleNames().key("subtitle")).toString() + "|"
                       + m->data(m->index(i, 0), m->roleNames().key("unread")).toString();
        return out;
    };
    const QStringList byEvents = snapshot(conversations, "conversationId");
    Screens fresh(a.node.get());
    EXPECT_EQ(byEvents, snapshot(fresh.home().conversations() ? qobject_cast<QAbstractItemModel *>(fresh.home().conversations()) : nullptr,
                                 "conversationId"));
    QStringList peopleByEvents, peopleFresh;
    for (int i = 0; i < contacts->rowCount(); ++i) peopleByEvents << idAt(contacts, i, "peerId");
    auto *freshContacts = qobject_cast<QAbstractItemModel *>(fresh.home().contacts());
    for (int i = 0; i < freshContacts->rowCount(); ++i) peopleFresh << idAt(freshContacts, i, "peerId");
    EXPECT_EQ(peopleByEvents, peopleFresh);
}

} // namespace
