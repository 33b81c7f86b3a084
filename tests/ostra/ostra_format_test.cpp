// The store's files byte for byte after each kind of write.

#include <cstring>
#include <filesystem>
#include <functional>

#include "OstraTestSupport.h"

using namespace ostra_test;
using ostra::MetaRecord;
using ostra::Ostra;
using ostra::StoreProcessMode;
using tovi::test::readFile;

namespace {

// Lays the value out least significant byte first whatever the host's byte order: each pass shifts
// the next byte down and the cast keeps its low 8 bits. For -2.75, whose bits are
// 0xC006000000000000, the result is six zero bytes, then 06 c0.
std::string doubleBytes(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
    return out;
}

// Uses EXPECT rather than ASSERT, so one wrong field doesn't hide the others. The flags must be
// zero in each caller, and m_cipherIv is not compared here, so a test that cares about it has to
// check it separately.
void expectMeta(const MetaRecord& meta, uint32_t crc, uint32_t version, uint32_t sequence, uint32_t actualSize,
                uint32_t lastSize, uint32_t lastCrc) {
    EXPECT_EQ(meta.m_crcDigest, crc);
    EXPECT_EQ(meta.m_version, version);
    EXPECT_EQ(meta.m_sequence, sequence);
    EXPECT_EQ(meta.m_actualSize, actualSize);
    EXPECT_EQ(meta.m_lastActualSize, lastSize);
    EXPECT_EQ(meta.m_lastActualCRC, lastCrc);
    EXPECT_EQ(meta.m_flags, 0u);
}

}  // namespace

TEST(OstraFormat, FirstSetWritesHolderRecordAndMetaRecord) {
    StoreDir dir;
    Ostra* store = dir.open("first");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->setString("b", "a"));

    // Four holder bytes come first, then the record: key length 1, 'a', value length 2, and the
    // value itself, which is string length 1 and 'b'. That makes 9 payload bytes.
    const std::string payload = bytes({0xff, 0xff, 0xff, 0x07, 0x01, 0x61, 0x02, 0x01, 0x62});
    EXPECT_EQ(hex(readFile(dir.dataPath("first"))), hex(dataFile(payload)));
    // Fixed numbers pin crcOf itself, because later tests build their expected checksums with it.
    EXPECT_EQ(crcOf(payload), 0x01E73806u);
    EXPECT_EQ(crcOf(holder()), 0x4C9985D1u);

    // The holder is written as a full payload of its own, which takes sequence 1 and fills the two
    // "last" fields with its size 4 and its checksum. The record is then appended, moving only
    // m_actualSize and m_crcDigest.
    MetaRecord expected;
    expected.m_crcDigest = 0x01E73806;
    expected.m_version = 4;
    expected.m_sequence = 1;
    expected.m_actualSize = 9;
    expected.m_lastActualSize = 4;
    expected.m_lastActualCRC = 0x4C9985D1;
    EXPECT_EQ(hex(readFile(dir.metaPath("first"))), hex(metaFile(expected)));
    // The same bytes field by field, at their offsets.
    const std::string meta = readFile(dir.metaPath("first"));
    // Integers are little-endian, so 0x01E73806 reads 0638e701. Checksum, version and sequence
    // fill bytes 0 to 11, the 16-byte vector 12 to 27, then come actual size, last size and last
    // checksum, ending at byte 40.
    EXPECT_EQ(hex(meta.substr(0, 40)), "0638e701" "04000000" "01000000" "00000000000000000000000000000000"
                                       "09000000" "04000000" "d185994c");
    EXPECT_EQ(hex(meta.substr(40, 72)), std::string(144, '0'));
}

// Opening the store and looking up a key, with no set, is enough to stamp the version in the meta
// file, while the data file stays one page of zeros.
TEST(OstraFormat, BrandNewStoreGetsVersionFourOnFirstLoad) {
    StoreDir dir;
    Ostra* store = dir.open("fresh");
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->containsKey("x"));
    EXPECT_EQ(readFile(dir.dataPath("fresh")), std::string(kPage, '\0'));
    MetaRecord expected;
    expected.m_version = 4;
    EXPECT_EQ(hex(readFile(dir.metaPath("fresh"))), hex(metaFile(expected)));
}

TEST(OstraFormat, RemoveAppendsRecordWithEmptyValue) {
    StoreDir dir;
    Ostra* store = dir.open("remove");
    ASSERT_TRUE(store->setString("b", "a"));
    store->removeValueForKey("a");

    // The removal record is key length 1, 'a', value length 0, so the payload is 4 + 5 + 3 = 12
    // bytes and the old record stays in the log. A stored empty string differs: its value length
    // is 1 and its single value byte is 00.
    const std::string payload = holder() + record("a", stringValue("b")) + bytes({0x01, 0x61, 0x00});
    EXPECT_EQ(hex(readFile(dir.dataPath("remove"))), hex(dataFile(payload)));
    EXPECT_EQ(crcOf(payload), 0xAF195E50u);
    expectMeta(readMeta(dir.metaPath("remove")), 0xAF195E50u, 4, 1, 12, 4, 0x4C9985D1u);
    std::string value;
    EXPECT_FALSE(store->getString("a", value));

    // The child has to rebuild its view from the files alone, which proves the zero-length value
    // is honoured as a removal on load and not just in this process's memory.
    StoreChild child(dir.root(), "remove");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("gets a"), "missing");
    EXPECT_EQ(child.ask("keys"), "keys");
}

// Each typed setter's value bytes, read back here and by a fresh process.
TEST(OstraFormat, ValueBytesOfEveryType) {
    // One row per value: set writes it, valueBytes is its encoding without the record's own value
    // length, and check reads it back in this process. childCommand and childReply do the same
    // through another process.
    struct Case {
        const char* name;
        std::function<bool(Ostra*)> set;
        std::string valueBytes;
        std::function<void(Ostra*)> check;
        std::string childCommand;
        std::string childReply;
    };
    // Integers take 7 bits per byte, low group first, with the high bit set on all but the last:
    // 300 becomes ac 02. Negative ones are widened to 64 bits first, so they always take ten
    // bytes, nine groups of 7 plus one final bit. INT32_MIN has zeros up to bit 30, hence four 80
    // bytes before f8.
    const std::vector<Case> cases = {
        {"negative", [](Ostra* s) { return s->setInt32(-1, "n"); },
         bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
         [](Ostra* s) { EXPECT_EQ(s->getInt32("n", 7), -1); }, "geti n", "ok -1"},
        {"minimum", [](Ostra* s) { return s->setInt32(INT32_MIN, "n"); },
         bytes({0x80, 0x80, 0x80, 0x80, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x01}),
         [](Ostra* s) { EXPECT_EQ(s->getInt32("n", 7), INT32_MIN); }, "geti n", "ok -2147483648"},
        {"positive", [](Ostra* s) { return s->setInt32(300, "n"); }, bytes({0xac, 0x02}),
         [](Ostra* s) { EXPECT_EQ(s->getInt32("n", 7), 300); }, "geti n", "ok 300"},
        {"true", [](Ostra* s) { return s->setBool(true, "t"); }, bytes({0x01}),
         [](Ostra* s) { EXPECT_TRUE(s->getBool("t", false)); }, "getb t", "ok 1"},
        {"false", [](Ostra* s) { return s->setBool(false, "t"); }, bytes({0x00}),
         [](Ostra* s) {
             // The default passed is true, so a false result can only come from the stored byte,
             // and has tells a stored false from an absent key.
             bool has = false;
             EXPECT_FALSE(s->getBool("t", true, &has));
             EXPECT_TRUE(has);
         },
         "getb t", "ok 0"},
        {"emptyString", [](Ostra* s) { return s->setString("", "e"); }, bytes({0x00}),
         [](Ostra* s) {
             // Starts non-empty to show that a successful read replaces the old content with the
             // empty string.
             std::string value = "old";
             EXPECT_TRUE(s->getString("e", value));
             EXPECT_EQ(value, "");
         },
         "gets e", "ok "},
        {"string", [](Ostra* s) { return s->setString("abc", "s"); }, bytes({0x03, 'a', 'b', 'c'}),
         [](Ostra* s) {
             std::string value;
             EXPECT_TRUE(s->getString("s", value, false));
             EXPECT_EQ(value, "abc");
         },
         "gets s", "ok abc"},
        {"double", [](Ostra* s) { return s->setDouble(-2.75, "d"); }, doubleBytes(-2.75),
         [](Ostra* s) { EXPECT_EQ(s->getDouble("d", 0.0), -2.75); }, "getd d", "ok -2.75"},
        {"bytes",
         [](Ostra* s) {
             const char raw[] = {0, 1, 2};
             return s->setBytes(ostra::ValueBuffer(raw, 3), "y");
         },
         bytes({0x03, 0x00, 0x01, 0x02}),
         [](Ostra* s) {
             ostra::ValueBuffer value = s->getBytes("y");
             // A failed ASSERT returns from this lambda only, which keeps getPtr from being read
             // at the wrong length; the loop then goes on to the child check. The child reads the
             // same key as an integer and gets 3, the length byte in front of the data.
             ASSERT_EQ(value.length(), 3u);
             EXPECT_EQ(std::string(static_cast<const char*>(value.getPtr()), 3), bytes({0, 1, 2}));
         },
         "geti y", "ok 3"},
    };
    StoreDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("type-") + c.name;
        Ostra* store = dir.open(id);
        ASSERT_TRUE(c.set(store));
        // The key is the text after the space in the child command, "n" in "geti n", so a row must
        // use that same key in its set and check.
        const std::string key = c.childCommand.substr(c.childCommand.find(' ') + 1);
        const std::string payload = holder() + record(key, c.valueBytes);
        EXPECT_EQ(hex(readFile(dir.dataPath(id))), hex(dataFile(payload)));
        // With a one-letter key the size is 4 + 3 + the value bytes: 17 for -1, 8 for a bool. Each
        // row has its own store, so the sequence is 1 every time.
        expectMeta(readMeta(dir.metaPath(id)), crcOf(payload), 4, 1, static_cast<uint32_t>(payload.size()), 4,
                   crcOf(holder()));
        c.check(store);
        StoreChild child(dir.root(), id);
        ASSERT_TRUE(child.ready());
        EXPECT_EQ(child.ask(c.childCommand), c.childReply);
    }
}

TEST(OstraFormat, OverwriteAppendsAndLastRecordWins) {
    StoreDir dir;
    Ostra* store = dir.open("overwrite");
    ASSERT_TRUE(store->setString("b", "a"));
    ASSERT_TRUE(store->setString("c", "a"));
    const std::string payload = holder() + record("a", stringValue("b")) + record("a", stringValue("c"));
    EXPECT_EQ(hex(readFile(dir.dataPath("overwrite"))), hex(dataFile(payload)));
    // Size is 4 + 5 + 5 = 14. Sequence and the "last" fields still describe the holder write,
    // since an append leaves them alone.
    expectMeta(readMeta(dir.metaPath("overwrite")), crcOf(payload), 4, 1, 14, 4, crcOf(holder()));
    StoreChild child(dir.root(), "overwrite");
    EXPECT_EQ(child.ask("dump"), "dump a=c");
}

TEST(OstraFormat, SingleProcessOverwriteOfTheOnlyKeyRewritesInPlace) {
    StoreDir dir;
    Ostra* store = dir.open("single", StoreProcessMode::SingleProcess);
    ASSERT_TRUE(store->setString("b", "a"));
    ASSERT_TRUE(store->setString("c", "a"));
    // In this mode the second set leaves one record instead of two, so the size stays 9, not the
    // 14 that appending gives.
    const std::string payload = holder() + record("a", stringValue("c"));
    EXPECT_EQ(hex(readFile(dir.dataPath("single"))), hex(dataFile(payload)));
    // Rewritten without a new sequence.
    expectMeta(readMeta(dir.metaPath("single")), crcOf(payload), 4, 1, 9, 4, crcOf(holder()));

    // With the last key removed, the next key overwrites the payload from the holder on.
    store->removeValueForKey("a");
    // Removal still appends its 3-byte record here: 9 + 3 = 12.
    EXPECT_EQ(readMeta(dir.metaPath("single")).m_actualSize, 12u);
    ASSERT_TRUE(store->setString("e", "d"));
    const std::string after = holder() + record("d", stringValue("e"));
    // Only the payload is compared, because it shrank from 12 to 9 bytes and the bytes past its
    // end need not be zero.
    EXPECT_EQ(hex(payloadOf(readFile(dir.dataPath("single")))), hex(after));
    expectMeta(readMeta(dir.metaPath("single")), crcOf(after), 4, 1, 9, 4, crcOf(holder()));
}

TEST(OstraFormat, LargeValueDoublesTheFileAndTrimHalvesItBack) {
    StoreDir dir;
    Ostra* store = dir.open("grow");
    // Drops messages from opening, so the counts below cover only this test's own growth and trim.
    LogRecorder::instance().clear();
    const std::string big(5000, 'z');
    ASSERT_TRUE(store->setString(big, "a"));
    // The incoming 5006 bytes are 2 for the key, 2 for the value length 5002, 2 for the string
    // length 5000, and the 5000 characters. Doubling from 4096 reaches 32768, still short of the
    // 40112 future usage, so the file ends at 65536.
    EXPECT_EQ(LogRecorder::instance().count(
                  "extending [grow] file size from 4096 to 65536, incoming size:5006, future usage:40112"),
              1u);
    const std::string grownPayload = holder() + record("a", stringValue(big));
    EXPECT_EQ(hex(readFile(dir.dataPath("grow"))), hex(dataFile(grownPayload, 65536)));
    expectMeta(readMeta(dir.metaPath("grow")), crcOf(grownPayload), 4, 1, 5010, 4, crcOf(holder()));

    ASSERT_TRUE(store->setString("b", "a"));
    store->trim();
    // The live record moved down to the holder; the old bytes past it stay, cut at the new end.
    const std::string payload = holder() + record("a", stringValue("b"));
    // Rebuilds the payload area as it stood before the trim, 5010 + 5 bytes, then lays the moved
    // 5-byte record over the start of the large one. After the cut at one page the rest is
    // leftovers of the large value; the appended copy, at file offset 5014, is gone.
    std::string stale = grownPayload + payload.substr(4);
    stale.replace(4, 5, payload.substr(4));
    EXPECT_EQ(hex(readFile(dir.dataPath("grow"))), hex((le32(9) + stale).substr(0, kPage)));
    // Moving the record is a full write, so the sequence goes to 2 and the "last" fields equal the
    // current ones. The checksum matches the first test's because the payload is the same 9 bytes.
    expectMeta(readMeta(dir.metaPath("grow")), 0x01E73806u, 4, 2, 9, 9, 0x01E73806u);
    EXPECT_EQ(LogRecorder::instance().count("trimming grow from 65536 to 4096, actualSize 9"), 1u);
    EXPECT_EQ(store->totalSize(), kPage);

    // And the writer works on the smaller mapping.
    ASSERT_TRUE(store->setString("d", "c"));
    StoreChild child(dir.root(), "grow");
    EXPECT_EQ(child.ask("dump"), "dump a=b c=d");
}

// A store already compact when trimmed still gets a new sequence before its file shrinks.
TEST(OstraFormat, TrimOfACompactStorePublishesASequenceFirst) {
    StoreDir dir;
    Ostra* store = dir.open("compact");
    ASSERT_TRUE(store->setString(std::string(5000, 'z'), "a"));
    ASSERT_TRUE(store->setString("c", "c"));
    ASSERT_TRUE(store->setString("d", "d"));
    store->removeValuesForKeys({"a", "c"});
    // The batch removal has already rewritten the payload down to the one live record, taking
    // sequence 2, so trim finds nothing left to move.
    const MetaRecord rewritten = readMeta(dir.metaPath("compact"));
    EXPECT_EQ(rewritten.m_sequence, 2u);
    store->trim();
    const std::string payload = holder() + record("d", stringValue("d"));
    std::string stale = holder() + record("a", stringValue(std::string(5000, 'z'))) + record("c", stringValue("c")) +
                        record("d", stringValue("d"));
    // The rewrite put the record for "d" right after the holder, so the first 5 bytes of the large
    // record are replaced and the rest stays as it was.
    stale.replace(4, 5, payload.substr(4));
    EXPECT_EQ(hex(readFile(dir.dataPath("compact"))), hex((le32(9) + stale).substr(0, kPage)));
    // Payload and checksum are unchanged; only the sequence moves on, from 2 to 3.
    expectMeta(readMeta(dir.metaPath("compact")), crcOf(payload), 4, 3, 9, 9, crcOf(payload));
}

TEST(OstraFormat, RemoveValuesForKeysRewritesWithoutRemovalRecords) {
    StoreDir dir;
    Ostra* store = dir.open("many");
    ASSERT_TRUE(store->setString("1", "a"));
    ASSERT_TRUE(store->setString("2", "b"));
    ASSERT_TRUE(store->setString("3", "c"));
    // The payload drops from 19 bytes to 9 in one full write with a new sequence, where single
    // removals would each append a record. The unknown key in the list has no effect.
    store->removeValuesForKeys({"a", "b", "absent"});
    const std::string payload = holder() + record("c", stringValue("3"));
    EXPECT_EQ(hex(payloadOf(readFile(dir.dataPath("many")))), hex(payload));
    expectMeta(readMeta(dir.metaPath("many")), crcOf(payload), 4, 2, 9, 9, crcOf(payload));

    // Keys that are all absent write nothing.
    const std::string dataBefore = readFile(dir.dataPath("many"));
    // Comparing the meta file too shows that the sequence did not move either.
    const std::string metaBefore = readFile(dir.metaPath("many"));
    store->removeValuesForKeys({"x", "y"});
    EXPECT_EQ(readFile(dir.dataPath("many")), dataBefore);
    EXPECT_EQ(readFile(dir.metaPath("many")), metaBefore);

    StoreChild child(dir.root(), "many");
    EXPECT_EQ(child.ask("dump"), "dump c=3");
}

TEST(OstraFormat, ClearAllLeavesOnePageNewSequenceAndRandomVector) {
    StoreDir dir;
    Ostra* first = dir.open("clear1");
    Ostra* second = dir.open("clear2");
    // Grows this store past one page, so clearing must also shrink the file; the second store
    // covers the case where the size is already right.
    ASSERT_TRUE(first->setString(std::string(5000, 'z'), "a"));
    ASSERT_TRUE(second->setString("v", "a"));
    first->clearAll();
    second->clearAll();

    for (const std::string id : {"clear1", "clear2"}) {
        SCOPED_TRACE(id);
        const std::string data = readFile(dir.dataPath(id));
        ASSERT_EQ(data.size(), kPage);
        // Only the length field is checked; what the page holds after it is left open.
        EXPECT_EQ(hex(data.substr(0, 4)), "00000000");
        const MetaRecord meta = readMeta(dir.metaPath(id));
        expectMeta(meta, 0, 4, 2, 0, 0, 0);
        // The vector is random, so it can only be checked for being non-zero and for differing
        // between the two stores.
        EXPECT_NE(hex(std::string(reinterpret_cast<const char*>(meta.m_cipherIv), 16)), std::string(32, '0'));
    }
    EXPECT_NE(std::memcmp(readMeta(dir.metaPath("clear1")).m_cipherIv, readMeta(dir.metaPath("clear2")).m_cipherIv, 16),
              0);
    EXPECT_EQ(first->count(), 0u);

    // A one-page store without data has nothing to clear.
    LogRecorder::instance().clear();
    // Unchanged meta bytes mean that the second clear neither raises the sequence nor draws a new
    // vector.
    const std::string metaBefore = readFile(dir.metaPath("clear2"));
    second->clearAll();
    EXPECT_EQ(LogRecorder::instance().count("nothing to clear for [clear2]"), 1u);
    EXPECT_EQ(readFile(dir.metaPath("clear2")), metaBefore);

    // The cleared store takes new values from an empty payload.
    ASSERT_TRUE(first->setString("b", "a"));
    const std::string payload = holder() + record("a", stringValue("b"));
    EXPECT_EQ(hex(payloadOf(readFile(dir.dataPath("clear1")))), hex(payload));
    // Clearing took sequence 2, and the first set afterwards writes the holder again as a full
    // write, which takes 3.
    EXPECT_EQ(readMeta(dir.metaPath("clear1")).m_sequence, 3u);
}

TEST(OstraFormat, FilesAreOwnerOnly) {
    StoreDir dir;
    ASSERT_TRUE(dir.open("mode")->setString("v", "k"));
    for (const auto& path : {dir.dataPath("mode"), dir.metaPath("mode")}) {
        const auto perms = std::filesystem::status(path).permissions();
        // Masks out the owner's bits, so the test requires only that group and others have no
        // access to either file.
        EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << path;
    }
}
