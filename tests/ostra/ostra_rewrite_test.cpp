// The rewrites a growing store makes: whether or not the records have to move, the files are the
// ones a full compaction writes, and the meta record carries the CRC of what is there.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "OstraTestSupport.h"

using namespace ostra_test;
using ostra::MetaRecord;
using ostra::Ostra;
using ostra::StoreProcessMode;
using tovi::test::readFile;

namespace {

// What the store's files should hold, kept alongside: the payload as appended, and the live
// records in payload order (what a compaction packs after the holder).
class ExpectedStore {
public:
    // A set that made the store rewrite (a new sequence) first packed the records live before it.
    void set(const std::string& key, const std::string& value, bool rewritten) {
        if (rewritten) {
            std::string packed = holder();
            for (const auto& entry : live_) packed += entry.second;
            payload_ = packed;
            lastPacked_ = packed;
        }
        const std::string bytes = record(key, stringValue(value));
        payload_ += bytes;
        live_.erase(std::remove_if(live_.begin(), live_.end(), [&](const auto& entry) { return entry.first == key; }),
                    live_.end());
        live_.emplace_back(key, bytes);
    }
    const std::string& payload() const { return payload_; }
    const std::string& lastPacked() const { return lastPacked_; }

private:
    std::string payload_;
    std::string lastPacked_;
    std::vector<std::pair<std::string, std::string>> live_;
};

TEST(OstraRewrite, GrowingStoreKeepsItsFilesExactWhetherOrNotRecordsMove) {
    struct Case {
        const char* name;
        StoreProcessMode mode;
        // Index of a key set again once in the middle of the fill (a stale record the next rewrite
        // drops), or -1 for appends of new keys only (every rewrite finds the records in place).
        int overwriteAt;
    };
    for (const Case& c : {Case{"appends-single", StoreProcessMode::SingleProcess, -1},
                          Case{"appends-multi", StoreProcessMode::MultiProcess, -1},
                          Case{"stale-single", StoreProcessMode::SingleProcess, 300},
                          Case{"stale-multi", StoreProcessMode::MultiProcess, 300}}) {
        SCOPED_TRACE(c.name);
        StoreDir dir;
        Ostra* store = dir.open(c.name, c.mode);
        ASSERT_NE(store, nullptr);
        ExpectedStore expected;
        int rewrites = 0;
        auto setAndCheck = [&](const std::string& key, const std::string& value) {
            const uint32_t sequenceBefore = readMeta(dir.metaPath(c.name)).m_sequence;
            ASSERT_TRUE(store->setString(value, key)) << key;
            const MetaRecord meta = readMeta(dir.metaPath(c.name));
            const bool rewritten = meta.m_sequence != sequenceBefore;
            rewrites += rewritten ? 1 : 0;
            expected.set(key, value, rewritten);
            ASSERT_EQ(hex(payloadOf(readFile(dir.dataPath(c.name)))), hex(expected.payload())) << key;
            ASSERT_EQ(meta.m_actualSize, expected.payload().size()) << key;
            ASSERT_EQ(meta.m_crcDigest, crcOf(expected.payload())) << key;
            ASSERT_EQ(meta.m_lastActualSize, expected.lastPacked().size()) << key;
            ASSERT_EQ(meta.m_lastActualCRC, crcOf(expected.lastPacked())) << key;
        };
        for (int i = 0; i < 600; ++i) {
            // Values of many lengths, so records do not line up by chance.
            setAndCheck("key" + std::to_string(i), std::string(static_cast<size_t>(i % 50 + 1), static_cast<char>('a' + i % 26)));
            if (::testing::Test::HasFatalFailure()) return;
            if (i == c.overwriteAt) {
                setAndCheck("key0", "again");
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        // The first set and the growth from one page to 32 KiB or more.
        EXPECT_GE(rewrites, 4);

        // Another process reads every value from the files as they are.
        StoreChild child(dir.root(), c.name);
        EXPECT_EQ(child.ask("sizes").rfind("sizes 600 " + std::to_string(expected.payload().size()) + " ", 0), 0u);
        std::string value;
        ASSERT_TRUE(store->getString("key0", value));
        EXPECT_EQ(value, c.overwriteAt >= 0 ? "again" : "a");
        ASSERT_TRUE(store->getString("key599", value));
        EXPECT_EQ(value, std::string(50, static_cast<char>('a' + 599 % 26)));
    }
}

}  // namespace
