// Replays the fuzzers' seed corpus in the normal suite, so a crash they once found stays fixed.
#include "fuzz_targets.h"
#include "test_util.h"

#include <QDirIterator>
#include <QFile>

namespace {

// A target reports a broken rule by aborting, so simply returning counts as a pass. That is why a
// folder without files must fail: a wrong path would otherwise look like success. Only files
// directly in the folder are read.
void replay(const char *folder, void (*target)(const uint8_t *, size_t))
{
    QDirIterator it(QStringLiteral(PALVERO_TEST_DATA "/fuzz/corpus/") + folder, QDir::Files);
    int n = 0;
    while (it.hasNext()) {
        QFile f(it.next());
        // A failed ASSERT leaves this function only; the calling test carries on with its next
        // statement.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        SCOPED_TRACE(f.fileName().toStdString());
        target(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
        ++n;
    }
    EXPECT_GT(n, 0) << "empty corpus " << folder;
}

TEST(FuzzCorpus, Frames) { replay("frames", palvero::fuzz::frames); }
TEST(FuzzCorpus, Json) { replay("json", palvero::fuzz::json); }

} // namespace

namespace {
TEST(FuzzCorpus, Hello) { replay("hello", palvero::fuzz::hello); }
TEST(FuzzCorpus, Channel) { replay("channel", palvero::fuzz::channel); }
} // namespace

namespace {
TEST(FuzzCorpus, Announcement) { replay("announcement", palvero::fuzz::announcement); }
TEST(FuzzCorpus, Mdns) { replay("mdns", palvero::fuzz::mdnsPacket); }
} // namespace

namespace {
TEST(FuzzCorpus, StoreFiles) { replay("store", palvero::fuzz::storeFiles); }
} // namespace

namespace {
TEST(FuzzCorpus, Sealed) { replay("sealed", palvero::fuzz::sealed); }

TEST(FuzzCorpus, CallMessage)
{
    replay("call", palvero::fuzz::callMessage);
    // The call, node and group targets share one static harness with a running node. Taking it
    // down here stops that node while the application is still there, and makes the next corpus
    // start with a new one.
    palvero::fuzz::nodeMessageShutdown();
}

TEST(FuzzCorpus, NodeMessage)
{
    replay("node", palvero::fuzz::nodeMessage);
    // Also keeps peers, calls and queues left by these inputs from reaching the group corpus.
    palvero::fuzz::nodeMessageShutdown();
}

TEST(FuzzCorpus, GroupMessage)
{
    replay("groups", palvero::fuzz::groupMessage);
    palvero::fuzz::nodeMessageShutdown();
}
} // namespace

namespace {
TEST(FuzzCorpus, BridgeFrame) { replay("bridge_frame", palvero::fuzz::bridgeFrame); }
TEST(FuzzCorpus, BridgeServer) { replay("bridge_server", palvero::fuzz::bridgeServer); }
} // namespace
