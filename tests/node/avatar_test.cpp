#include "node_fixture.h"
#include "node/avatars.h"

using namespace palvero;
using namespace palvero::test;

namespace {

// Messages of one type the node sent to the peer within `ms`.
std::vector<Json> received(TestPeer &x, const char *type, int ms = 300)
{
    // The wait starts again with each message, so the loop ends at the first silence of `ms` and
    // an empty result costs that long. Messages of other types are thrown away and cannot be found
    // by a later call.
    std::vector<Json> out;
    while (auto m = x.receive(ms))
        if ((*m)["t"] == type) out.push_back(*m);
    return out;
}

TEST(Avatars, OwnPictureLimitAnnouncedAndAnsweredOncePerFiveSeconds)
{
    NodeBox n("An", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    x.pump();
    received(x, "none", 200); // drain what the connection itself sent

    run(n.node->setAvatar(QByteArray(Avatars::kMaxAvatarBytes + 1, 'x')));
    EXPECT_FALSE(n.node->avatarFor(n.id()));
    EXPECT_TRUE(received(x, "avatar-new").empty());

    const QByteArray png(Avatars::kMaxAvatarBytes, 'p');
    run(n.node->setAvatar(png));
    ASSERT_TRUE(n.node->avatarFor(n.id()));
    const QString hash = Avatars::avatarHashOf(png);
    EXPECT_EQ(hash.size(), 16);
    auto news = received(x, "avatar-new");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0]["hash"], hash.toStdString());

    x.send({{"t", "avatar-get"}});
    x.send({{"t", "avatar-get"}});
    auto answers = received(x, "avatar");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(base64DecodeText(QString::fromStdString(answers[0]["png"])).value(), png);

    // A changed picture is answered at once.
    run(n.node->setAvatar(QByteArray("small")));
    x.send({{"t", "avatar-get"}});
    answers = received(x, "avatar");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["hash"], Avatars::avatarHashOf("small").toStdString());

    run(n.node->setAvatar(std::nullopt));
    news = received(x, "avatar-new");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_TRUE(news[0]["hash"].is_null());
    EXPECT_FALSE(n.node->avatarFor(n.id()));
}

TEST(Avatars, PeerPictureCachedOnlyWhenItMatchesItsHash)
{
    NodeBox n("An", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    x.pump();
    const QByteArray png("peer picture");
    const QString hash = Avatars::avatarHashOf(png);

    x.send({{"t", "avatar-new"}, {"hash", hash.toStdString()}});
    EXPECT_EQ(received(x, "avatar-get").size(), 1u);

    x.send({{"t", "avatar"}, {"hash", Avatars::avatarHashOf("other").toStdString()}, {"png", base64Encode(png).toStdString()}});
    waitFor([] { return false; }, 100);
    EXPECT_FALSE(n.node->avatarFor(x.id()));

    x.send({{"t", "avatar"}, {"hash", hash.toStdString()}, {"png", base64Encode(png).toStdString()}});
    ASSERT_TRUE(waitFor([&] { return n.node->avatarFor(x.id()).has_value(); }));
    QFile cached(*n.node->avatarFor(x.id()));
    ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
    EXPECT_EQ(cached.readAll(), png);
    cached.close();

    // The same hash again: nothing to fetch. A file deleted by hand: fetched again.
    x.send({{"t", "avatar-new"}, {"hash", hash.toStdString()}});
    EXPECT_TRUE(received(x, "avatar-get").empty());
    QFile::remove(cached.fileName());
    EXPECT_FALSE(n.node->avatarFor(x.id()));
    x.send({{"t", "avatar-new"}, {"hash", hash.toStdString()}});
    EXPECT_EQ(received(x, "avatar-get").size(), 1u);

    // The peer removed its picture: the cached copy goes.
    x.send({{"t", "avatar"}, {"hash", hash.toStdString()}, {"png", base64Encode(png).toStdString()}});
    ASSERT_TRUE(waitFor([&] { return n.node->avatarFor(x.id()).has_value(); }));
    x.send({{"t", "avatar-new"}, {"hash", nullptr}});
    ASSERT_TRUE(waitFor([&] { return !n.node->avatarFor(x.id()); }));
    EXPECT_FALSE(n.node->peer(x.id())->contact->av);
}

} // namespace
