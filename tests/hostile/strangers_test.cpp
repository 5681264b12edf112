// Throwaway identities: a handshake alone leaves nothing behind, and the peer table stays bounded.
#include "hostile_fixture.h"
#include "node_test_access.h"
#include "node/avatars.h"

using namespace palvero;
using namespace palvero::test;

namespace {

// Entries in the folder's contacts.json as it is on disk, not as the node holds them in memory. An
// empty read counts as zero and returns before the parse, since empty text is not valid JSON.
int contactsOnDisk(const QString &folder)
{
    const QByteArray bytes = readFile(QDir(folder).filePath("contacts.json"));
    if (bytes.isEmpty()) return 0;
    return int(Json::parse(bytes.toStdString()).size());
}

TEST(Strangers, ThrowawayHandshakesAreForgottenWhileAColleagueChats)
{
    AppLog::resetForTest();
    NodeBox n("N", privateDiscoveryPort(), false);
    NodeBox colleague("Đồng nghiệp", privateDiscoveryPort(), false);
    run(colleague.node->connectTo("127.0.0.1", n.node->port()));
    for (int i = 0; i < 1200; ++i) {
        TestPeer stranger(*n.node);
        stranger.ours->close();
        if (i % 200 == 100) {
            // The colleague is served all along.
            const ChatItem sent = run(colleague.node->sendText(n.id(), QString("Tin %1").arg(i)));
            EXPECT_TRUE(waitFor([&] { return n.node->store().findForUpdate(colleague.id(), sent.id); }));
        }
    }
    ASSERT_TRUE(waitFor([&] { return n.node->peerCount() <= ChatNode::kMaxIdleStrangers + 10; }, 5000))
        << n.node->peerCount() << " peers kept";
    EXPECT_TRUE(n.node->peer(colleague.id())) << "the colleague who wrote must stay";
    EXPECT_LE(AppLog::recent().filter("Kết nối với").size(), ChatNode::kLoggedStrangerConnections + 2) << "one log line each";
    run(n.store->flush());
    EXPECT_EQ(contactsOnDisk(n.dir.path()), 1) << "only the colleague, who wrote, is stored";
    n.restart();
    EXPECT_EQ(n.node->peerCount(), 1);
}

TEST(Strangers, SomeoneWhoOnlyWroteIsKeptButKnownOnlyOnceTheUserAnswers)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer writer(*n.node);
    const QString id = uuid();
    writer.send(Json {{"t", "msg"}, {"id", id.toStdString()}, {"ts", clock::nowMs()}, {"text", "Xin chào"}});
    ASSERT_TRUE(waitFor([&] { return n.node->store().findForUpdate(writer.id(), id); }));
    EXPECT_TRUE(n.store->contacts.contains(writer.id()));
    EXPECT_TRUE(n.node->isStranger(writer.id()));
    n.restart();
    ASSERT_TRUE(n.node->peer(writer.id()));
    EXPECT_TRUE(n.node->isStranger(writer.id())) << "still a stranger after a restart";
    run(n.node->sendText(writer.id(), "Chào bạn"));
    EXPECT_FALSE(n.node->isStranger(writer.id()));
    n.restart();
    EXPECT_FALSE(n.node->isStranger(writer.id())) << "known after a restart";
}

TEST(Strangers, PicturesAreWrittenOnlyWhenAskedForAndStrangersKeepFewOfThem)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    const QDir cache(n.dir.filePath("avatars"));
    auto picture = [](int i) { return QByteArray("picture ") + QByteArray::number(i) + QByteArray(1000, 'p'); };
    auto avatarOf = [](const QByteArray &png) {
        return Json {{"t", "avatar"}, {"hash", Avatars::avatarHashOf(png).toStdString()}, {"png", base64Encode(png).toStdString()}};
    };
    // Unasked: nothing is written.
    TestPeer pushy(*n.node);
    pushy.send(avatarOf(picture(-1)));
    waitFor([] { return false; }, 200);
    EXPECT_FALSE(n.node->avatarFor(pushy.id()));
    std::vector<std::unique_ptr<TestPeer>> strangers;
    for (int i = 0; i < Avatars::kMaxStrangerPictures + 8; ++i) {
        strangers.push_back(std::make_unique<TestPeer>(*n.node));
        TestPeer &s = *strangers.back();
        s.send(Json {{"t", "avatar-new"}, {"hash", Avatars::avatarHashOf(picture(i)).toStdString()}});
        std::optional<Json> asked;
        while ((asked = s.receive()) && jsonText(*asked, "t") != QStringLiteral("avatar-get")) {
        }
        ASSERT_TRUE(asked) << "a stranger's picture is asked for";
        s.send(avatarOf(picture(i)));
        ASSERT_TRUE(waitFor([&] { return cache.exists(s.id() + ".png"); }));
    }
    // The oldest goes once the newest is on disk.
    EXPECT_TRUE(waitFor([&] { return int(cache.entryList(QDir::Files).size()) == Avatars::kMaxStrangerPictures; }))
        << cache.entryList(QDir::Files).size() << " pictures kept";
    EXPECT_TRUE(cache.exists(strangers.back()->id() + ".png")) << "the newest stay";
    EXPECT_FALSE(cache.exists(strangers.front()->id() + ".png")) << "the oldest go";
}

// The colleague connects before all the strangers, so dropping purely by age would close its
// channel first; it stays open because the user has written to it.
TEST(Strangers, OpenChannelsOfStrangersAreBoundedTheOldestGoingFirst)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer colleague(*n.node);
    run(n.node->sendText(colleague.id(), "Chào anh")); // talked with: a stored contact
    std::vector<std::unique_ptr<TestPeer>> strangers;
    for (int i = 0; i < ChatNode::kMaxStrangerChannels + 16; ++i) strangers.push_back(std::make_unique<TestPeer>(*n.node));
    int open = 0;
    // A peer already gone from the table counts as closed, and each open channel adds one.
    for (const auto &s : strangers) open += n.node->peer(s->id()) && n.node->peer(s->id())->connected();
    EXPECT_EQ(open, ChatNode::kMaxStrangerChannels);
    EXPECT_FALSE(n.node->peer(strangers.front()->id())->connected()) << "the oldest goes";
    EXPECT_TRUE(n.node->peer(strangers.back()->id())->connected());
    EXPECT_TRUE(n.node->peer(colleague.id())->connected()) << "a contact is never pushed out";
}

// Ringing changes nothing about the caller's standing; accepting does, without any text being
// sent.
TEST(Strangers, AnsweringAStrangersCallIsTalkingWithThem)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer caller(*n.node);
    caller.send(CallMessages::offer(uuid(), CallMedia::audio, "v=0"));
    ASSERT_TRUE(waitFor([&] { return n.node->currentCall() && n.node->currentCall()->state == CallState::ringing; }));
    EXPECT_TRUE(n.node->isStranger(caller.id()));
    n.node->acceptCall();
    EXPECT_FALSE(n.node->isStranger(caller.id()));
}

TEST(Strangers, SomeoneRemovedFromTheContactsWhoWritesAgainIsAStranger)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer lan(*n.node);
    run(n.node->sendText(lan.id(), "Chào chị"));
    ASSERT_FALSE(n.node->isStranger(lan.id()));
    n.node->createGroup("Phòng", {lan.id()}); // the user's own group keeps them in it
    run(n.node->deleteConversation(lan.id()));
    TestPeer again(*n.node, false, lan.identity);
    const QString id = uuid();
    again.send(Json {{"t", "msg"}, {"id", id.toStdString()}, {"ts", clock::nowMs()}, {"text", "Em ơi"}});
    ASSERT_TRUE(waitFor([&] { return n.node->store().findForUpdate(lan.id(), id); }));
    EXPECT_TRUE(n.node->isStranger(lan.id())) << "removed by the user: a contact again only once the user answers";
    // Kept so through a restart.
    run(n.store->flush());
    QFile contacts(n.dir.filePath("contacts.json"));
    ASSERT_TRUE(contacts.open(QIODevice::ReadOnly));
    const Json stored = Json::parse(contacts.readAll().toStdString());
    const auto entry = std::find_if(stored.begin(), stored.end(), [&](const Json &c) { return c.value("id", "") == lan.id().toStdString(); });
    ASSERT_NE(entry, stored.end());
    EXPECT_EQ(Contact::fromJson(*entry).dismissed, true);
    // The user answers: a contact again.
    run(n.node->sendText(lan.id(), "Dạ chị"));
    EXPECT_FALSE(n.node->isStranger(lan.id()));
}

// A missing "talked" field reads as true and is left out again when written, while false is stored
// explicitly. Comparing toJson() with the input checks both directions.
TEST(Strangers, ContactsStoredBeforeCountAsTalkedWith)
{
    const QString id = QString(40, 'a');
    struct Case {
        const char *name;
        Json stored;
        bool talked;
    };
    const Case cases[] = {
        {"an older file", Json {{"id", id.toStdString()}, {"name", "An"}}, true},
        {"someone who only wrote", Json {{"id", id.toStdString()}, {"name", "An"}, {"talked", false}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Contact read = Contact::fromJson(c.stored);
        EXPECT_EQ(read.talked, c.talked);
        EXPECT_EQ(read.toJson(), c.stored) << "written back as it was";
    }
}

} // namespace
