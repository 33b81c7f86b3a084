// Damaged or unusual store files, built byte for byte and loaded by a fresh process.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "OstraTestSupport.h"
#include "platform/Platform.h"

using namespace ostra_test;
using ostra::MetaRecord;
using tovi::test::readFile;

namespace {

const std::string kP1 = holder() + record("a", stringValue("b"));
const std::string kP2 = kP1 + record("c", stringValue("d"));

// The data file with its header and payload as given (the header may disagree with the payload).
std::string dataWithHeader(uint32_t header, const std::string& payload, size_t fileSize = kPage) {
    return padded(le32(header) + payload, fileSize);
}

}  // namespace

TEST(OstraRecovery, WrongMetaCrcFallsBackToTheLastConfirmedPair) {
    StoreDir dir;
    MetaRecord meta = metaRecord(4, 1, kP2, static_cast<uint32_t>(kP1.size()), crcOf(kP1));
    meta.m_crcDigest ^= 0x5a5a5a5a;
    dir.writeStore("lastpair", dataFile(kP2), metaFile(meta));

    StoreChild child(dir.root(), "lastpair");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("dump"), "dump a=b");
    EXPECT_EQ(child.ask("logcount check crc [lastpair] fail"), "count 1");
    // The confirmed state became current; nothing was discarded.
    const MetaRecord after = readMeta(dir.metaPath("lastpair"));
    EXPECT_EQ(after.m_actualSize, kP1.size());
    EXPECT_EQ(after.m_crcDigest, crcOf(kP1));
    EXPECT_EQ(after.m_sequence, 1u);
    EXPECT_EQ(hex(readFile(dir.dataPath("lastpair")).substr(0, 4)), hex(le32(static_cast<uint32_t>(kP1.size()))));
}

// The meta record is written header, CRC, size: a crash after any of them leaves a loadable store
// with either the old or the new append.
TEST(OstraRecovery, CrashAtEachStepOfAnAppendLoadsOldOrNewState) {
    struct Case {
        const char* name;
        uint32_t header;
        uint32_t metaCrc;
        uint32_t metaSize;
        const char* dump;
        bool downgradeLine;
    };
    const uint32_t s1 = static_cast<uint32_t>(kP1.size());
    const uint32_t s2 = static_cast<uint32_t>(kP2.size());
    const std::vector<Case> cases = {
        {"beforeHeader", s1, crcOf(kP1), s1, "dump a=b", false},
        {"afterHeader", s2, crcOf(kP1), s1, "dump a=b", false},
        {"afterCrc", s2, crcOf(kP2), s1, "dump a=b c=d", true},
        {"afterSize", s2, crcOf(kP2), s2, "dump a=b c=d", false},
    };
    StoreDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("crash-") + c.name;
        MetaRecord meta = metaRecord(4, 1, kP1, 4, crcOf(holder()));
        meta.m_crcDigest = c.metaCrc;
        meta.m_actualSize = c.metaSize;
        dir.writeStore(id, dataWithHeader(c.header, kP2), metaFile(meta));
        StoreChild child(dir.root(), id);
        ASSERT_TRUE(child.ready());
        EXPECT_EQ(child.ask("dump"), c.dump);
        EXPECT_EQ(child.ask("logcount looks like [" + id + "] been downgrade & upgrade again"),
                  c.downgradeLine ? "count 1" : "count 0");
        const MetaRecord after = readMeta(dir.metaPath(id));
        EXPECT_EQ(after.m_sequence, 1u);
        // Whatever loaded is what the record now says.
        const uint32_t loaded = std::string(c.dump) == "dump a=b" ? s1 : s2;
        EXPECT_EQ(after.m_actualSize, loaded);
        // And the store goes on from there.
        EXPECT_EQ(child.ask("sets e f"), "ok");
        StoreChild again(dir.root(), id);
        EXPECT_EQ(again.ask("gets e"), "ok f");
    }
}

TEST(OstraRecovery, ZeroedDataIsDiscardedWithANewSequence) {
    StoreDir dir;
    const MetaRecord meta = metaRecord(4, 5, kP2, static_cast<uint32_t>(kP1.size()), crcOf(kP1));
    dir.writeStore("zeroed", std::string(kPage, '\0'), metaFile(meta));
    StoreChild child(dir.root(), "zeroed");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("dump"), "dump");
    EXPECT_EQ(child.ask("logcount recover strategic for [zeroed] is 0"), "count 1");
    const MetaRecord after = readMeta(dir.metaPath("zeroed"));
    EXPECT_EQ(after.m_sequence, 6u);
    EXPECT_EQ(after.m_actualSize, 0u);
    EXPECT_EQ(after.m_crcDigest, 0u);
    EXPECT_EQ(after.m_lastActualSize, 0u);
    EXPECT_EQ(child.ask("sets k v"), "ok");
    StoreChild again(dir.root(), "zeroed");
    EXPECT_EQ(again.ask("dump"), "dump k=v");
}

TEST(OstraRecovery, TruncatedDataGrowsToAPageAndLoadsWhatIsConfirmed) {
    StoreDir dir;
    const MetaRecord meta = metaRecord(4, 2, kP2, static_cast<uint32_t>(kP1.size()), crcOf(kP1));
    // The file ends two bytes before the end of the last record.
    const std::string cut = (le32(static_cast<uint32_t>(kP2.size())) + kP2).substr(0, 4 + kP2.size() - 2);
    dir.writeStore("truncated", cut, metaFile(meta));
    StoreChild child(dir.root(), "truncated");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("dump"), "dump a=b");
    EXPECT_EQ(readFile(dir.dataPath("truncated")).size(), kPage);
    EXPECT_EQ(readMeta(dir.metaPath("truncated")).m_actualSize, kP1.size());

    // A file shorter than a page that still holds the whole payload loads all of it.
    const MetaRecord whole = metaRecord(4, 2, kP2, 4, crcOf(holder()));
    dir.writeStore("short", le32(static_cast<uint32_t>(kP2.size())) + kP2, metaFile(whole));
    StoreChild other(dir.root(), "short");
    EXPECT_EQ(other.ask("dump"), "dump a=b c=d");
}

TEST(OstraRecovery, SpeciousVersionSevenLoadsAsThreeWithoutFlags) {
    StoreDir dir;
    const MetaRecord meta = metaRecord(7, 3, kP2, static_cast<uint32_t>(kP1.size()), crcOf(kP1), 1);
    dir.writeStore("v7", dataFile(kP2), metaFile(meta));
    StoreChild child(dir.root(), "v7");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("dump"), "dump a=b c=d");
    EXPECT_EQ(child.ask("logcount meta file [v7] in specious state, version 7, flags 0x1"), "count 1");
    MetaRecord expected = meta;
    expected.m_version = 3;
    expected.m_flags = 0;
    EXPECT_EQ(hex(readFile(dir.metaPath("v7"))), hex(metaFile(expected)));
    // The next write raises it to 4.
    EXPECT_EQ(child.ask("sets e f"), "ok");
    EXPECT_EQ(readMeta(dir.metaPath("v7")).m_version, 4u);
}

TEST(OstraRecovery, VersionThreeHasItsFlagsCleared) {
    StoreDir dir;
    const MetaRecord meta = metaRecord(3, 1, kP2, 4, crcOf(holder()), 1);
    dir.writeStore("v3", dataFile(kP2), metaFile(meta));
    StoreChild child(dir.root(), "v3");
    ASSERT_TRUE(child.ready());
    // Read as plain values: key expiry stays off.
    EXPECT_EQ(child.ask("dump"), "dump a=b c=d");
    MetaRecord expected = meta;
    expected.m_flags = 0;
    EXPECT_EQ(hex(readFile(dir.metaPath("v3"))), hex(metaFile(expected)));
}

TEST(OstraRecovery, VersionTwoTakesTheSizeFromTheDataHeader) {
    StoreDir dir;
    MetaRecord meta = metaRecord(2, 1, kP2, 0, 0);
    meta.m_actualSize = 0;  // not a field of version 2
    dir.writeStore("v2", dataFile(kP2), metaFile(meta));
    StoreChild child(dir.root(), "v2");
    EXPECT_EQ(child.ask("dump"), "dump a=b c=d");
    EXPECT_EQ(child.ask("sets e f"), "ok");
    const MetaRecord after = readMeta(dir.metaPath("v2"));
    EXPECT_EQ(after.m_version, 4u);
    EXPECT_EQ(after.m_actualSize, kP2.size() + record("e", stringValue("f")).size());
}

TEST(OstraRecovery, VersionFourWithFlagTurnsKeyExpiryOn) {
    StoreDir dir;
    const std::string payload = holder() + record("a", stringValue("b") + le32(0)) +
                                record("x", stringValue("y") + le32(1000)) + record("n", bytes({0x05}) + le32(0));
    const MetaRecord meta = metaRecord(4, 1, payload, 4, crcOf(holder()), 1);
    dir.writeStore("expiry", dataFile(payload), metaFile(meta));

    StoreChild child(dir.root(), "expiry");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("gets a"), "ok b");
    EXPECT_EQ(child.ask("geti n"), "ok 5");
    // Due in 1970: gone, and removed on that read.
    EXPECT_EQ(child.ask("gets x"), "missing");
    EXPECT_EQ(child.ask("logcount deleting expired key [x] in ostra [expiry], due date 1000"), "count 1");
    EXPECT_EQ(child.ask("contains x"), "no");
    EXPECT_EQ(child.ask("keys"), "keys a n");
    std::string expected = payload + bytes({0x01, 'x', 0x00});
    EXPECT_EQ(hex(payloadOf(readFile(dir.dataPath("expiry")))), hex(expected));

    // New values carry a due time (0: never) behind one length prefix; an empty string is refused.
    EXPECT_EQ(child.ask("sets k v"), "ok");
    EXPECT_EQ(child.ask("setb t 1"), "ok");
    EXPECT_EQ(child.ask("sets e <empty>"), "fail");
    expected += record("k", stringValue("v") + le32(0)) + record("t", bytes({0x01}) + le32(0));
    EXPECT_EQ(hex(payloadOf(readFile(dir.dataPath("expiry")))), hex(expected));
    StoreChild again(dir.root(), "expiry");
    EXPECT_EQ(again.ask("dump"), "dump a=b k=v n=? t=?");
    EXPECT_EQ(again.ask("getb t"), "ok 1");
}

TEST(OstraRecovery, UndecodablePayloadWithValidCrcLoadsEmptyAndIsRewrittenOnWrite) {
    StoreDir dir;
    // The last record announces a 5-byte key and ends after 2.
    const std::string payload = kP1 + bytes({0x05, 'x', 'y'});
    const MetaRecord meta = metaRecord(4, 4, payload, 4, crcOf(holder()));
    const std::string data = dataFile(payload);
    dir.writeStore("garbled", data, metaFile(meta));

    StoreChild child(dir.root(), "garbled");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("dump"), "dump");
    EXPECT_EQ(child.ask("logcount InvalidProtocolBuffer truncatedMessage"), "count 1");
    // Loading it changed nothing on disk.
    EXPECT_EQ(readFile(dir.dataPath("garbled")), data);
    EXPECT_EQ(readFile(dir.metaPath("garbled")), metaFile(meta));

    EXPECT_EQ(child.ask("sets k v"), "ok");
    EXPECT_EQ(hex(payloadOf(readFile(dir.dataPath("garbled")))), hex(holder() + record("k", stringValue("v"))));
    EXPECT_EQ(readMeta(dir.metaPath("garbled")).m_sequence, 5u);
}

TEST(OstraRecovery, MetaPathThatIsADirectoryLeavesTheStoreUnusableUntilRepaired) {
    StoreDir dir;
    const std::string data = dataFile(kP2);
    const std::string meta = metaFile(metaRecord(4, 1, kP2, 4, crcOf(holder())));
    tovi::test::writeFile(dir.dataPath("nometa"), data);
    std::filesystem::create_directory(dir.metaPath("nometa"));

    StoreChild child(dir.root(), "nometa");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("gets a"), "missing");
    EXPECT_EQ(child.ask("sets k v"), "fail");
    EXPECT_EQ(child.ask("keys"), "keys");
    EXPECT_EQ(child.ask("sizes"), "sizes 0 0 0");
    child.ask("clear");
    child.ask("trim");
    EXPECT_EQ(readFile(dir.dataPath("nometa")), data);

    // Every operation tries again: with the meta file back the data is there.
    std::filesystem::remove(dir.metaPath("nometa"));
    tovi::test::writeFile(dir.metaPath("nometa"), meta);
    EXPECT_EQ(child.ask("dump"), "dump a=b c=d");
    EXPECT_EQ(child.ask("sets k v"), "ok");
    StoreChild again(dir.root(), "nometa");
    EXPECT_EQ(again.ask("dump"), "dump a=b c=d k=v");
}

namespace {

// Whether /proc/locks shows a process waiting for a lock on the file (a "->" line for its inode).
bool someoneWaitsForLockOn(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return false;
    const std::string inodeSuffix = ":" + std::to_string(static_cast<unsigned long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") == std::string::npos) continue;
        std::istringstream fields(line);
        for (std::string field; fields >> field;) {
            if (field.size() > inodeSuffix.size() &&
                field.compare(field.size() - inodeSuffix.size(), inodeSuffix.size(), inodeSuffix) == 0 &&
                std::count(field.begin(), field.end(), ':') == 2) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// A loader that has to write (here: discard a damaged store) and must wait for the exclusive lock
// decides again when another process moved the store on meanwhile, instead of wiping its write.
TEST(OstraRecovery, LoaderThatWaitedForTheLockKeepsAnotherProcessesWrite) {
    namespace platform = tovi::platform;
    StoreDir dir;
    const MetaRecord damaged = metaRecord(4, 5, kP2, static_cast<uint32_t>(kP1.size()), crcOf(kP1));
    dir.writeStore("race", std::string(kPage, '\0'), metaFile(damaged));

    StoreChild child(dir.root(), "race");
    ASSERT_TRUE(child.ready());
    // This process shares the lock, as a reader in another process would.
    int error = 0;
    const platform::FileHandle lockFile = platform::openOrCreateOwnerOnly(dir.metaPath("race"), &error);
    ASSERT_NE(lockFile, platform::kInvalidFile);
    ASSERT_EQ(platform::lockRange(lockFile, platform::RangeLock::Shared, 0, 1, true, &error),
              platform::LockResult::Locked);
    child.send("gets k");
    // The child decided to discard and now waits for the exclusive lock.
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = someoneWaitsForLockOn(dir.metaPath("race"));
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting);

    // Meanwhile this process writes a valid store (as a peer's completed write would leave it).
    ASSERT_EQ(platform::lockRange(lockFile, platform::RangeLock::Exclusive, 0, 1, false, &error),
              platform::LockResult::Locked);
    const std::string payload = holder() + record("k", stringValue("v"));
    dir.writeStore("race", dataFile(payload), metaFile(metaRecord(4, 6, payload, 9, crcOf(payload))));
    ASSERT_TRUE(platform::unlockRange(lockFile, 0, 1, &error));
    platform::closeFile(lockFile, &error);

    EXPECT_EQ(child.readReply(), "ok v");
    EXPECT_EQ(child.ask("logcount [race] changed by another process while loading"), "count 1");
    const MetaRecord after = readMeta(dir.metaPath("race"));
    EXPECT_EQ(after.m_sequence, 6u);
    EXPECT_EQ(after.m_actualSize, payload.size());
    StoreChild again(dir.root(), "race");
    EXPECT_EQ(again.ask("dump"), "dump k=v");
}
