// Several processes on one store, each started by fork+exec.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "OstraTestSupport.h"

using namespace ostra_test;
using tovi::test::readFile;

namespace {

std::vector<int> parseRounds(const std::string& reply) {
    std::istringstream in(reply);
    std::string word;
    in >> word;
    std::vector<int> rounds;
    for (int round; in >> round;) rounds.push_back(round);
    return rounds;
}

}  // namespace

TEST(OstraMultiProcess, PeerAppendIsPickedUpByAPartialLoad) {
    StoreDir dir;
    StoreChild writer(dir.root(), "append");
    StoreChild reader(dir.root(), "append");
    ASSERT_TRUE(writer.ready());
    ASSERT_TRUE(reader.ready());
    EXPECT_EQ(writer.ask("sets a 1"), "ok");
    EXPECT_EQ(reader.ask("gets a"), "ok 1");
    EXPECT_EQ(writer.ask("sets b 2"), "ok");
    EXPECT_EQ(writer.ask("sets a 3"), "ok");
    writer.ask("rm b");
    EXPECT_EQ(reader.ask("dump"), "dump a=3");
    EXPECT_EQ(writer.ask("sets c 4"), "ok");
    EXPECT_EQ(reader.ask("gets c"), "ok 4");
    // One load at the start, then only the appended records.
    EXPECT_EQ(reader.ask("logcount loaded [append]"), "count 1");
    EXPECT_EQ(reader.ask("logcount oldSeq"), "count 0");
    EXPECT_EQ(reader.ask("logcount clearMemoryCache"), "count 0");
}

TEST(OstraMultiProcess, PeerRewriteForcesAFullReload) {
    StoreDir dir;
    StoreChild writer(dir.root(), "rewrite");
    StoreChild reader(dir.root(), "rewrite");
    EXPECT_EQ(writer.ask("sets a 1"), "ok");
    EXPECT_EQ(writer.ask("sets b 2"), "ok");
    EXPECT_EQ(writer.ask("sets c 3"), "ok");
    EXPECT_EQ(reader.ask("dump"), "dump a=1 b=2 c=3");
    writer.ask("rms a b");
    EXPECT_EQ(reader.ask("dump"), "dump c=3");
    EXPECT_EQ(reader.ask("logcount [rewrite] oldSeq 1, newSeq 2"), "count 1");
    EXPECT_EQ(reader.ask("logcount loaded [rewrite]"), "count 2");

    // Growing the file is a rewrite too; the reader maps the larger file.
    EXPECT_EQ(writer.ask("setlong big 5000 z"), "ok");
    EXPECT_EQ(reader.ask("getlen big"), "ok 5000");
    EXPECT_EQ(reader.ask("sizes"), "sizes 2 5017 32768");
}

// A peer that still maps the larger file reloads before it touches the mapping; it must not fault
// writing where the file no longer reaches.
TEST(OstraMultiProcess, TrimAndClearWhileAPeerMapsTheLargerFile) {
    StoreDir dir;
    StoreChild shrinker(dir.root(), "shrink");
    StoreChild peer(dir.root(), "shrink");
    EXPECT_EQ(shrinker.ask("setlong big 5000 z"), "ok");
    EXPECT_EQ(shrinker.ask("sets c 1"), "ok");
    EXPECT_EQ(shrinker.ask("sets d 2"), "ok");
    shrinker.ask("rms big c");
    // The peer is in step with the compact store and maps all 64 KiB.
    EXPECT_EQ(peer.ask("dump"), "dump d=2");
    EXPECT_EQ(peer.ask("sizes"), "sizes 1 9 65536");

    shrinker.ask("trim");
    EXPECT_EQ(std::filesystem::file_size(dir.dataPath("shrink")), kPage);
    EXPECT_EQ(peer.ask("setlong f 5000 q"), "ok");
    EXPECT_EQ(peer.ask("getlen f"), "ok 5000");
    EXPECT_EQ(shrinker.ask("getlen f"), "ok 5000");

    // Clearing shrinks it again while the peer maps the larger file.
    EXPECT_EQ(peer.ask("sizes"), "sizes 2 5015 32768");
    shrinker.ask("clear");
    EXPECT_EQ(std::filesystem::file_size(dir.dataPath("shrink")), kPage);
    EXPECT_EQ(peer.ask("setlong g 6000 r"), "ok");
    EXPECT_EQ(peer.ask("keys"), "keys g");

    StoreChild fresh(dir.root(), "shrink");
    EXPECT_EQ(fresh.ask("keys"), "keys g");
    EXPECT_EQ(fresh.ask("getlen g"), "ok 6000");
    EXPECT_EQ(peer.quit(), 0);
    EXPECT_EQ(shrinker.quit(), 0);
}

// Four writers (with full rewrites and file growth among their writes) and two readers on one
// store: readers only ever see values a writer wrote, never an older one after a newer, and in
// the end every key holds its last value.
TEST(OstraMultiProcess, FourWritersAndTwoReadersLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kKeys = 8;
    constexpr int kRounds = 100;
    StoreDir dir;
    std::vector<std::unique_ptr<StoreChild>> writers;
    std::vector<std::unique_ptr<StoreChild>> readers;
    for (int i = 0; i < kWriters; ++i) writers.push_back(std::make_unique<StoreChild>(dir.root(), "hammer"));
    for (int i = 0; i < 2; ++i) readers.push_back(std::make_unique<StoreChild>(dir.root(), "hammer"));
    for (auto& child : writers) ASSERT_TRUE(child->ready());
    for (auto& child : readers) ASSERT_TRUE(child->ready());

    const std::string shape = std::to_string(kKeys) + " " + std::to_string(kRounds);
    for (auto& reader : readers) reader->send("hammerread " + std::to_string(kWriters) + " " + shape + " 40");
    for (int i = 0; i < kWriters; ++i) writers[i]->send("hammerwrite " + std::to_string(i) + " " + shape);

    for (auto& writer : writers) EXPECT_EQ(writer->readReply(45000), "done");
    for (auto& reader : readers) EXPECT_EQ(reader->readReply(45000).substr(0, 5), "done ");

    StoreChild fresh(dir.root(), "hammer");
    EXPECT_EQ(fresh.ask("hammercheck " + std::to_string(kWriters) + " " + shape), "ok");
    EXPECT_EQ(fresh.ask("sizes").substr(0, 9), "sizes " + std::to_string(kWriters * kKeys) + " ");
}

// A writer killed at an arbitrary point of a stream of sets leaves every key with the value of
// its last completed set or of the one in flight: keys are written in order, so the rounds read
// back never rise along the keys and differ by at most one.
TEST(OstraMultiProcess, WriterKilledMidStreamLeavesOldOrNewStateOfEachKey) {
    constexpr int kKeys = 10;
    StoreDir dir;
    const int delaysMs[] = {2, 9, 23, 47, 89};
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string id = "killed" + std::to_string(attempt);
        {
            // Room for the whole stream, so the kill lands among appends.
            StoreChild writer(dir.root(), id, "multi", 2 << 20);
            ASSERT_TRUE(writer.ready());
            writer.send("stream " + std::to_string(kKeys) + " 6000");
            ASSERT_EQ(writer.readReply(), "started");
            std::this_thread::sleep_for(std::chrono::milliseconds(delaysMs[attempt]));
            ::kill(writer.pid(), SIGKILL);
            EXPECT_EQ(writer.process().wait(), -1);
        }
        StoreChild check(dir.root(), id);
        ASSERT_TRUE(check.ready());
        const std::vector<int> rounds = parseRounds(check.ask("streamrounds " + std::to_string(kKeys)));
        ASSERT_EQ(rounds.size(), static_cast<size_t>(kKeys));
        for (int key = 0; key < kKeys; ++key) {
            EXPECT_GE(rounds[key], 0) << "key " << key;
            if (key > 0) {
                EXPECT_LE(rounds[key], rounds[key - 1]) << "key " << key;
            }
        }
        EXPECT_LE(rounds.front() - rounds.back(), 1);
        EXPECT_EQ(check.ask("logcount recover strategic"), "count 0");
    }
}
