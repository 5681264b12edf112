// A holder's mailbox under a flood of well-formed sealed puts from throwaway identities for
// made-up recipients, beside a colleague whose message must still be held and handed over.
#include "counting_disk.h"
#include "crypto/sealed.h"
#include "hostile_fixture.h"

#include <QDirIterator>
#include <atomic>
#include <map>

using namespace palvero;
using namespace palvero::test;

namespace {

// 8 MiB, small enough for a few hundred puts to reach the shares derived from it.
constexpr qint64 kBudget = 8LL << 20;


// A node whose mailbox is under test, on a disk that counts written bytes. The directory, identity
// and disk outlive restart(), while the store and node are rebuilt. The node is declared last so
// that it is destroyed before the store and directory it uses.
struct Holder {
    QTemporaryDir dir;
    Identity identity = Identity::generate("Người giữ");
    std::shared_ptr<CountingDisk> disk = std::make_shared<CountingDisk>();
    std::shared_ptr<ChatStore> store;
    std::unique_ptr<ChatNode> node;
    // Computed from the same budget that start() hands the node, so the tests compare against the
    // shares themselves rather than fixed numbers.
    const RelayMailbox::Shares shares = RelayMailbox::Shares::of(kBudget);

    Holder() { start(); }
    ~Holder()
    {
        if (node) run(node->stop());
    }
    void start()
    {
        ChatNode::Options o = loopbackNodeOptions(privateDiscoveryPort(), false);
        o.relayBudgetBytes = kBudget;
        store = std::make_shared<ChatStore>(dir.path(), disk);
        node = std::make_unique<ChatNode>(dir.filePath("downloads"), identity, dir.filePath("identity.json"), AppSettings(), store, o);
        run(node->start());
    }
    // Stops and destroys the node before start() replaces the store. Links opened earlier lead to
    // the stopped node, so a test needs new connections afterwards.
    void restart()
    {
        run(node->stop());
        node.reset();
        start();
    }
    // Refers into the current store; do not keep the reference across restart().
    RelayStore &box() { return store->relay; }
    // Adds up the files directly under relay, 0 if there are none. Flush the store first, or
    // pending writes are missed.
    qint64 diskBytes() const
    {
        qint64 n = 0;
        for (QDirIterator it(QDir(dir.path()).filePath("relay"), QDir::Files); it.hasNext();) n += it.nextFileInfo().size();
        return n;
    }
};

// The test's end of a real TCP channel to the holder, from a chosen 127.x address.
struct Link {
    std::shared_ptr<SecureChannel> channel;
    // Shared with the reading coroutine, which may still be running when the Link is gone.
    std::shared_ptr<std::deque<Json>> inbox = std::make_shared<std::deque<Json>>();
    QSet<QString> held; // ids the holder answered "relay-ok" for

    // The channel stays null when the handshake fails, and put() and settle() would then
    // dereference it, so check it before using the link.
    Link(Holder &h, const Identity &as, const char *from)
    {
        channel = strangerChannel(*h.node, as, from);
        if (!channel) return;
        // The channel and inbox are parameters, not captures: a coroutine copies its parameters
        // into its frame, while captures would die with this temporary lambda. The reader runs on
        // by itself until the channel ends or throws.
        [](std::shared_ptr<SecureChannel> ch, std::shared_ptr<std::deque<Json>> box) -> QCoro::Task<void> {
            try {
                while (auto m = co_await ch->next())
                    if (m->isJson()) box->push_back(*m->json);
            } catch (...) {
            }
        }(channel, inbox);
    }
    // Returns once the message is sent, which says nothing about whether it was held; settle()
    // collects that answer.
    void put(const Json &sealed) { run(channel->sendJson(Json {{"t", "relay-put"}, {"env", sealed}})); }
    // Waits until the holder has dealt with everything sent before, and notes its answers.
    bool settle()
    {
        // The ping serves as a fence: the node answers in order, so by the time the pong arrives
        // every "relay-ok" for earlier puts is in the inbox. A refused put simply leaves no id in
        // held. Without a pong within 10 seconds the result is false.
        run(channel->sendJson(Json {{"t", "ping"}}));
        bool pong = false;
        waitFor([&] {
            while (!inbox->empty()) {
                const Json m = inbox->front();
                inbox->pop_front();
                if (m["t"] == "pong") pong = true;
                if (m["t"] == "relay-ok") held.insert(toQString(m["id"]));
            }
            return pong;
        }, 10000);
        return pong;
    }
};

// Someone nobody will ever meet: an id and a mailbox key.
struct MadeUp {
    // Generated anew for each object, so every MadeUp declared in a loop is a different recipient
    // with a valid key to seal to.
    Identity identity = Identity::generate("?");
    QString id() const { return identity.id(); }
    QByteArray key() const { return identity.mailboxPublicKey(); }
};

// A text that seals to exactly `ctChars` characters of ciphertext.
Json sealedOfSize(const Identity &from, const QString &to, const QByteArray &mailbox, qsizetype ctChars,
                  const QString &id = uuid())
{
    // The id goes both into the payload and to seal(), so the two agree.
    Json payload {{"id", id.toStdString()}, {"ts", clock::nowMs()}, {"text", ""}};
    const qsizetype empty = SealedMessage::ciphertextChars(payload);
    // Base64 of n bytes is 4 * ceil(n / 3) characters.
    qsizetype text = (ctChars / 4) * 3 - (empty / 4) * 3;
    // The starting length is the room in bytes less what the empty payload takes. For 32,768
    // characters and an empty payload of 200, that is 24,576 - 150 = 24,426; the loop trims it if
    // the result is still too long. When ctChars is no more than the empty payload needs, the loop
    // is skipped and the text stays empty.
    while (text > 0) {
        payload["text"] = std::string(size_t(text), 'x');
        if (SealedMessage::ciphertextChars(payload) <= ctChars) break;
        --text;
    }
    return SealedMessage::seal(from, id, payload, to, mailbox);
}

// The honest sender. The tests add its id to the holder's contacts first, which is what sets its
// puts apart from the strangers'.
struct Colleague {
    Identity identity = Identity::generate("Chị Lan");
    // A text the recipient will open.
    Json sealedFor(const Identity &recipient, const QString &id, const QString &text) const
    {
        const Json payload {{"id", id.toStdString()}, {"ts", clock::nowMs()}, {"text", text.toStdString()}};
        return SealedMessage::seal(identity, id, payload, recipient.id(), recipient.mailboxPublicKey());
    }
};

// The recipient comes back and meets the holder: what it finds from the colleague.
QStringList textsHandedTo(NodeBox &recipient, Holder &h, const QString &colleague, int expected)
{
    run(recipient.node->connectTo("127.0.0.1", h.node->port()));
    // A timeout here is not reported by itself; the caller sees it as a shorter list. Surplus
    // messages would show up in that list as well.
    waitFor([&] { return recipient.node->messages(colleague).size() >= expected; }, 10000);
    // Everything handed over is acknowledged, and the holder lets go of it.
    EXPECT_TRUE(waitFor([&] { return !h.box().contains(recipient.id()); }, 20000));
    QStringList texts;
    for (const ChatItem &i : recipient.node->messages(colleague)) texts << i.text.value_or(QString());
    return texts;
}

TEST(MailboxFlood, ThrowawayIdentitiesAreHeldToTheirShares)
{
    // 32,768-character puts for made-up recipients. Each case names the share that binds.
    struct Case {
        const char *name;
        std::vector<const char *> addresses;
        int putsPerAddress;
        bool oneIdentity; // the same sender from every address, else a fresh one for each put
        // Run after the flood, with the box still full, to check the share this case is about.
        std::function<void(Holder &)> bound;
    };
    const std::vector<Case> cases {
        {"thousands of identities from one address", {"127.0.0.2"}, 24, false,
         [](Holder &h) {
             EXPECT_LE(h.box().bytesAt("127.0.0.2"), h.shares.strangerSource);
             // The lower limit matters as much as the upper one: a box that refused everything
             // would also stay within its share.
             EXPECT_GT(h.box().bytesAt("127.0.0.2"), h.shares.strangerSource / 2); // not refused from the start
         }},
        {"identities from twelve addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                                               "127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"},
         16, false,
         [](Holder &h) {
             EXPECT_LE(h.box().strangerBytes(), h.shares.strangers);
             EXPECT_GT(h.box().strangerBytes(), h.shares.strangers / 2);
             for (int i = 2; i <= 13; ++i) EXPECT_LE(h.box().bytesAt(QString("127.0.0.%1").arg(i)), h.shares.strangerSource);
         }},
        {"one identity from four addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 4, true,
         [](Holder &h) {
             const QString from = h.box().keys().empty() ? QString() : h.box().find(h.box().keys().front())->front().from;
             EXPECT_LE(h.box().bytesFrom(from), h.shares.strangerSender);
             EXPECT_GT(h.box().bytesFrom(from), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Holder h;
        const Colleague colleague;
        h.node->addContact(colleague.identity.id(), "Chị Lan");
        NodeBox recipient("Anh Minh", 0, false);
        // Connected before the flood and kept open throughout, so this test is about mailbox space
        // and not about getting a connection.
        Link honest(h, colleague.identity, "127.0.0.1");
        ASSERT_TRUE(honest.channel);

        const Identity attacker = Identity::generate("?");
        int sent = 0, accepted = 0;
        for (const char *address : c.addresses) {
            // The channel's identity is not the one that signs the puts, so the sender and the
            // address the entries are counted under vary independently.
            Link link(h, Identity::generate("?"), address);
            ASSERT_TRUE(link.channel) << address;
            for (int i = 0; i < c.putsPerAddress; ++i) {
                const MadeUp to;
                link.put(sealedOfSize(c.oneIdentity ? attacker : Identity::generate("?"), to.id(), to.key(),
                                      SealedMessage::kMaxCiphertextChars));
                ++sent;
                // Halfway through, the colleague leaves a message for someone who is away.
                if (sent == c.putsPerAddress / 2) honest.put(colleague.sealedFor(recipient.identity, uuid(), "Họp lúc 3 giờ"));
            }
            ASSERT_TRUE(link.settle());
            accepted += link.held.size();
        }
        // The colleague's put went over its own connection, so the flood link's pong says nothing
        // about it and it needs its own.
        ASSERT_TRUE(honest.settle());
        EXPECT_EQ(honest.held.size(), 1);
        EXPECT_LT(accepted, sent); // some were refused
        c.bound(h);
        // diskBytes() reads the files, so pending writes have to land first.
        run(h.store->flush());
        EXPECT_LE(h.diskBytes(), kBudget);
        EXPECT_EQ(textsHandedTo(recipient, h, colleague.identity.id(), 1), QStringList {"Họp lúc 3 giờ"});
    }
}

TEST(MailboxFlood, MadeUpRecipientsTakeAtMostHalfThePlaces)
{
    Holder h;
    const Colleague colleague;
    h.node->addContact(colleague.identity.id(), "Chị Lan");
    NodeBox recipient("Anh Minh", 0, false);
    // Small puts, so that no byte share binds before the places do.
    for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
        Link link(h, Identity::generate("?"), address);
        ASSERT_TRUE(link.channel);
        // Each address alone names as many new recipients as there are places, so the two together
        // ask for twice the total.
        for (int i = 0; i < RelayMailbox::kMaxRecipients; ++i) {
            const MadeUp to;
            link.put(sealedOfSize(Identity::generate("?"), to.id(), to.key(), 64));
        }
        ASSERT_TRUE(link.settle());
    }
    // Equality shows both that strangers reached their half and that they got no further.
    EXPECT_EQ(h.box().strangerOnlyQueues(), RelayMailbox::kMaxRecipients / 2);
    Link honest(h, colleague.identity, "127.0.0.1");
    honest.put(colleague.sealedFor(recipient.identity, uuid(), "Gửi em bản hợp đồng"));
    ASSERT_TRUE(honest.settle());
    EXPECT_EQ(honest.held.size(), 1);
    EXPECT_EQ(textsHandedTo(recipient, h, colleague.identity.id(), 1), QStringList {"Gửi em bản hợp đồng"});
}

TEST(MailboxFlood, StrangersFillingAColleaguesRecipientPushOutOnlyEachOther)
{
    Holder h;
    const Colleague colleague;
    h.node->addContact(colleague.identity.id(), "Chị Lan");
    NodeBox recipient("Anh Minh", 0, false);
    Link honest(h, colleague.identity, "127.0.0.1");
    // Held before the strangers arrive, so it is the oldest entry and the first to go if age alone
    // decided.
    honest.put(colleague.sealedFor(recipient.identity, uuid(), "trước"));
    ASSERT_TRUE(honest.settle());

    Link link(h, Identity::generate("?"), "127.0.0.2");
    ASSERT_TRUE(link.channel);
    const QByteArray key = recipient.identity.mailboxPublicKey();
    // 60 puts more than a queue can hold, so strangers keep arriving after it is full.
    for (int i = 0; i < RelayMailbox::kMaxEntries + 60; ++i) {
        link.put(sealedOfSize(Identity::generate("?"), recipient.id(), key, 64));
        // By now kMaxEntries + 31 strangers' puts have been sent, so this one needs room in a full
        // queue, and 29 more follow to press on it.
        if (i == RelayMailbox::kMaxEntries + 30) honest.put(colleague.sealedFor(recipient.identity, uuid(), "giữa"));
    }
    ASSERT_TRUE(link.settle());
    ASSERT_TRUE(honest.settle());
    EXPECT_EQ(honest.held.size(), 2);
    ASSERT_TRUE(h.box().find(recipient.id()));
    // Still exactly full: each newcomer replaced one entry, and the two from the colleague are not
    // among those replaced.
    EXPECT_EQ(int(h.box().find(recipient.id())->size()), RelayMailbox::kMaxEntries);
    EXPECT_EQ(h.box().knownEntries(recipient.id()), 2);
    EXPECT_EQ(textsHandedTo(recipient, h, colleague.identity.id(), 2), (QStringList {"trước", "giữa"}));
}

TEST(MailboxFlood, HeldEntriesSurviveARestartAndAPutAppendsOnlyItsLine)
{
    Holder h;
    const Colleague colleague;
    h.node->addContact(colleague.identity.id(), "Chị Lan");
    NodeBox recipient("Anh Minh", 0, false);
    const Identity other = Identity::generate("?");
    Link honest(h, colleague.identity, "127.0.0.1");
    Link link(h, Identity::generate("?"), "127.0.0.2");
    // A queue of many large entries, and a stranger's flood beside it.
    QStringList texts;
    for (int i = 0; i < 20; ++i) {
        // 6,000 characters make 18,000 bytes, or at least 24,000 characters in Base64: below the
        // 32,768 limit, yet enough for 20 entries to pass the 400,000 bytes asserted below.
        texts << QString("tin %1 ").arg(i) + QString(6000, QChar(0x1EA1)); // three UTF-8 bytes each
        honest.put(colleague.sealedFor(recipient.identity, uuid(), texts.back()));
        const MadeUp to;
        link.put(sealedOfSize(Identity::generate("?"), to.id(), to.key(), SealedMessage::kMaxCiphertextChars));
    }
    ASSERT_TRUE(honest.settle());
    ASSERT_TRUE(link.settle());
    ASSERT_EQ(h.box().find(recipient.id())->size(), 20u);
    run(h.store->flush());
    const qint64 queueBytes = QFileInfo(QDir(h.dir.path()).filePath("relay/" + recipient.id() + ".log")).size();
    ASSERT_GT(queueBytes, 20 * 20000);

    // Reset only after the flush above, so that the count covers nothing but the next put.
    h.disk->written = 0;
    honest.put(colleague.sealedFor(recipient.identity, uuid(), "thêm một"));
    texts << "thêm một";
    ASSERT_TRUE(honest.settle());
    run(h.store->flush());
    EXPECT_EQ(h.disk->written, h.box().find(recipient.id())->back().size); // that line, not the queue again

    // Each recipient's entries, in order (recipients come back in the order of their files).
    const auto index = [&] {
        // The vectors keep queue order, so an entry that is lost, moved, or read back with another
        // sender or source makes the comparison fail.
        std::map<std::string, std::vector<std::string>> out;
        for (const QString &to : h.box().keys())
            for (const RelayEntry &e : *h.box().find(to)) out[to.toStdString()].push_back((e.id + e.from + e.source).toStdString());
        return out;
    };
    const auto before = index();
    // Running totals kept while entries came in; after the restart they have to be rebuilt from
    // the files to the same values.
    const qint64 live = h.box().liveBytes(), strangers = h.box().strangerBytes();
    h.restart();
    EXPECT_EQ(index(), before);
    EXPECT_EQ(h.box().liveBytes(), live);
    EXPECT_EQ(h.box().strangerBytes(), strangers);
    // The 20 large texts and the one appended later, in the order they were sent.
    EXPECT_EQ(textsHandedTo(recipient, h, colleague.identity.id(), 21), texts);
}

} // namespace
