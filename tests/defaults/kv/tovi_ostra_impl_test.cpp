/*
 * Runs the default key-value storage through its public protocol: names, setters and getters for
 * each kind of value, removal, clearing, trimming and the files on disk. Most tests open a store
 * with a unique name under the fixture's temporary root, write to it and read back. Several then
 * call clearMemoryCache or open a second object of the same name, so that the files have to supply
 * the answer. The tests also fix what absent keys read as, since callers get default values rather
 * than errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "OstraStorageFixture.h"
#include "platform/Platform.h"
#include "tovi/ToviConfigItem.h"

namespace {

using tovi::test::OstraStorageTest;

// Builds an item that isVaild accepts, with every field derived from the arguments or constant, so
// two calls with equal arguments give equal JSON. The round-trip test relies on this when it
// builds its expected item anew. The negative downloadOrder shows that the sign survives storage.
std::shared_ptr<ToviConfigItem> validItem(const std::string& id, int version) {
    auto item = std::make_shared<ToviConfigItem>("{}");
    item->id = id;
    item->version = version;
    item->task_id = "task-" + id;
    item->md5 = "0123456789abcdef0123456789abcdef";
    item->downloadUrl = "http://127.0.0.1/" + id + ".zip";
    item->sub_files = {"a.bin", "b.bin"};
    item->innerMd5 = {{"a.bin", "00112233445566778899aabbccddeeff"}};
    item->downloadOrder = -3;
    return item;
}

TEST(OstraStorageConstruction, AnEmptyNameIsRefused) {
    // This factory was never given a store root, so the refusal has to come before one is needed.
    ToviOstraFactoryImpl factory;
    EXPECT_EQ(factory.createKVStorageWithName("", true), nullptr);
    EXPECT_EQ(factory.createKVStorageWithName("", false), nullptr);
    for (bool multiProcess : {true, false}) {
        // The factory answers an empty name with null, whereas the constructor throws. An
        // exception of another type is not caught here and fails the test.
        try {
            ToviOstraImpl storage("", multiProcess);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Name cannot be empty");
        }
    }
}

// The other setters take the value first. Both arguments are strings here, so a swapped pair would
// still compile, and only checks like these reveal it.
TEST_F(OstraStorageTest, SetStringTakesTheKeyFirst) {
    auto storage = open(uniqueName(), false);
    ASSERT_TRUE(storage->setString("the-key", "the-value"));
    EXPECT_EQ(storage->stringForKey("the-key"), "the-value");
    EXPECT_FALSE(storage->containsKey("the-value"));
    EXPECT_EQ(storage->stringForKey("the-value"), "");
    EXPECT_EQ(storage->allKeys(), std::vector<std::string>{"the-key"});
}

// Every kind of value goes in through its setter and comes back through its getter: from the same
// object, from a second object of the same name, and after the memory copy was dropped (read from
// the files again).
TEST_F(OstraStorageTest, EveryKindOfValueRoundTrips) {
    using Storage = ToviKVStorageProtocol;
    // Zeros at both ends and bytes above 0x7f would expose code that stops at a zero or treats
    // bytes as signed text.
    const std::vector<uint8_t> bytes = {0, 1, 2, 0x7f, 0x80, 0xff, 0};
    std::vector<uint8_t> large(5000);
    // The cast keeps the low eight bits, so index 37 gives 259 and is stored as 3. The pattern
    // repeats only every 256 bytes, which makes shifted or missing pieces visible.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    // The explicit length is needed because the text holds a zero byte: 3 letters, the zero, 7
    // characters and 6 bytes of UTF-8 make 17. Without it the string would end after "nul".
    const std::string binaryText("nul\0inside \xe4\xb8\xad\xe6\x96\x87", 17);
    // The smallest positive double would become zero if the value passed through a float on its
    // way.
    const double denormal = std::numeric_limits<double>::denorm_min();

    // Writing and checking are separate so that the same check can run again later without a new
    // write.
    struct Case {
        const char* name;
        std::function<bool(Storage&, const std::string&)> write;
        std::function<void(Storage&, const std::string&)> check;
    };
    const std::vector<Case> cases = {
        {"string", [](Storage& s, const std::string& k) { return s.setString(k, "value"); },
         [](Storage& s, const std::string& k) { EXPECT_EQ(s.stringForKey(k), "value"); }},
        {"empty string", [](Storage& s, const std::string& k) { return s.setString(k, ""); },
         [](Storage& s, const std::string& k) {
             // A missing key also reads as an empty string, so only containsKey proves that the
             // empty value was stored.
             EXPECT_TRUE(s.containsKey(k));
             EXPECT_EQ(s.stringForKey(k), "");
         }},
        {"binary string", [&](Storage& s, const std::string& k) { return s.setString(k, binaryText); },
         [&](Storage& s, const std::string& k) { EXPECT_EQ(s.stringForKey(k), binaryText); }},
        {"bool true", [](Storage& s, const std::string& k) { return s.setBool(true, k); },
         [](Storage& s, const std::string& k) { EXPECT_TRUE(s.boolForKey(k)); }},
        {"bool false", [](Storage& s, const std::string& k) { return s.setBool(false, k); },
         [](Storage& s, const std::string& k) {
             EXPECT_TRUE(s.containsKey(k));
             EXPECT_FALSE(s.boolForKey(k));
         }},
        {"double", [](Storage& s, const std::string& k) { return s.setDouble(3.25, k); },
         [](Storage& s, const std::string& k) { EXPECT_EQ(s.doubleForKey(k), 3.25); }},
        {"negative double", [](Storage& s, const std::string& k) { return s.setDouble(-1e300, k); },
         [](Storage& s, const std::string& k) { EXPECT_EQ(s.doubleForKey(k), -1e300); }},
        {"negative zero", [](Storage& s, const std::string& k) { return s.setDouble(-0.0, k); },
         [](Storage& s, const std::string& k) {
             EXPECT_TRUE(s.containsKey(k));
             // Since -0.0 == 0.0 holds, comparing the values would not notice a lost sign.
             EXPECT_TRUE(std::signbit(s.doubleForKey(k)));
         }},
        {"denormal double", [&](Storage& s, const std::string& k) { return s.setDouble(denormal, k); },
         [&](Storage& s, const std::string& k) { EXPECT_EQ(s.doubleForKey(k), denormal); }},
        {"data", [&](Storage& s, const std::string& k) { return s.setData(bytes, k); },
         [&](Storage& s, const std::string& k) { EXPECT_EQ(s.dataForKey(k), bytes); }},
        {"empty data", [](Storage& s, const std::string& k) { return s.setData({}, k); },
         [](Storage& s, const std::string& k) {
             EXPECT_TRUE(s.containsKey(k));
             EXPECT_TRUE(s.dataForKey(k).empty());
         }},
        {"large data", [&](Storage& s, const std::string& k) { return s.setData(large, k); },
         [&](Storage& s, const std::string& k) { EXPECT_EQ(s.dataForKey(k), large); }},
        {"object", [](Storage& s, const std::string& k) { return s.setObject(validItem("res", 7), k); },
         [](Storage& s, const std::string& k) {
             std::shared_ptr<ToviConfigItem> read = s.objectForKey(k);
             // Inside a lambda this assertion leaves only the lambda; the remaining cases still
             // run.
             ASSERT_TRUE(read);
             std::shared_ptr<ToviConfigItem> expected = validItem("res", 7);
             EXPECT_TRUE(read->isVaild());
             EXPECT_EQ(read->toJsonString(), expected->toJsonString());
             EXPECT_EQ(read->identifier(), "res_7");
             EXPECT_EQ(read->sub_files, expected->sub_files);
             EXPECT_EQ(read->downloadOrder, -3);
             // The stored value is the item's JSON text.
             EXPECT_EQ(s.stringForKey(k), expected->toJsonString());
         }},
    };

    const std::string name = uniqueName();
    auto storage = open(name, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("key ") + c.name;
        ASSERT_TRUE(c.write(*storage, key));
        EXPECT_TRUE(storage->containsKey(key));
        c.check(*storage, key);
    }
    // The second object uses the other process mode and is opened before the first drops its
    // memory copy, so the later checks cover both the mode and the reload.
    auto second = open(name, true);
    storage->clearMemoryCache();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (second object, reloaded)");
        c.check(*second, std::string("key ") + c.name);
    }
    std::vector<std::string> keys = storage->allKeys();
    // Case names are distinct, so there must be exactly one key for each case, none lost or
    // doubled by the reload.
    EXPECT_EQ(keys.size(), cases.size());
}

TEST_F(OstraStorageTest, AKeyTakesTheKindOfItsLastValue) {
    auto storage = open(uniqueName(), false);
    ASSERT_TRUE(storage->setString("k", "text"));
    ASSERT_TRUE(storage->setDouble(-2.5, "k"));
    EXPECT_EQ(storage->doubleForKey("k"), -2.5);
    ASSERT_TRUE(storage->setData({9, 8, 7}, "k"));
    EXPECT_EQ(storage->dataForKey("k"), (std::vector<uint8_t>{9, 8, 7}));
    ASSERT_TRUE(storage->setBool(true, "k"));
    EXPECT_TRUE(storage->boolForKey("k"));
    // Four writes of different kinds leave one entry: a new value replaces the old one whatever
    // its kind.
    EXPECT_EQ(storage->allKeys().size(), 1u);
}

// A missing key, a removed key and a key removed among others all read as nothing, and an object
// read for them is never taken for a stored item.
TEST_F(OstraStorageTest, MissingAndRemovedKeysReadAsNothing) {
    auto storage = open(uniqueName(), true);
    for (const char* key : {"removed", "among-a", "among-b", "kept"}) {
        ASSERT_TRUE(storage->setObject(validItem(key, 1), key));
    }
    storage->removeValueForKey("removed");
    // An unknown key in the list must not keep the others from being removed.
    storage->removeValuesForKeys({"among-a", "among-b", "never-there"});
    EXPECT_EQ(storage->allKeys(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(storage->objectForKey("kept")->isVaild());

    // The empty key, which setters refuse, reads like any missing one.
    for (const char* key : {"missing", "removed", "among-a", "among-b", ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(storage->containsKey(key));
        EXPECT_EQ(storage->stringForKey(key), "");
        EXPECT_FALSE(storage->boolForKey(key));
        EXPECT_EQ(storage->doubleForKey(key), 0.0);
        EXPECT_TRUE(storage->dataForKey(key).empty());
        std::shared_ptr<ToviConfigItem> item = storage->objectForKey(key);
        // A missing object is a non-null item that fails isVaild, so a null check alone cannot
        // tell whether something was stored.
        ASSERT_TRUE(item);
        EXPECT_FALSE(item->isVaild());
        EXPECT_EQ(item->identifier(), "unknow_unknow");
        EXPECT_EQ(item->id, "");
    }
}

TEST_F(OstraStorageTest, SettersRefuseAnEmptyKeyAndAMissingItem) {
    auto storage = open(uniqueName(), false);
    EXPECT_FALSE(storage->setString("", "v"));
    EXPECT_FALSE(storage->setBool(true, ""));
    EXPECT_FALSE(storage->setDouble(1.0, ""));
    EXPECT_FALSE(storage->setData({1}, ""));
    // The key is good here, so the null item is the reason for the refusal, and the next check
    // shows that no entry was left under it.
    EXPECT_FALSE(storage->setObject(nullptr, "k"));
    EXPECT_FALSE(storage->containsKey("k"));
    EXPECT_TRUE(storage->allKeys().empty());
}

TEST_F(OstraStorageTest, ClearAllEmptiesTheStoreAndTrimKeepsEveryValue) {
    const std::string name = uniqueName();
    auto storage = open(name, false);
    std::string big(3000, 'x');
    // Each value is 3001 bytes and ends in its own digit, so a value returned for the wrong key
    // would be noticed. Removing three of the ten leaves about 9000 bytes of dropped values before
    // trim runs.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(storage->setString("k" + std::to_string(i), big + std::to_string(i)));
    storage->removeValuesForKeys({"k0", "k1", "k2"});
    storage->trim();
    std::vector<std::string> keys = storage->allKeys();
    // Sorting keeps the test independent of the order in which allKeys lists the keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"k3", "k4", "k5", "k6", "k7", "k8", "k9"}));
    EXPECT_EQ(storage->stringForKey("k9"), big + "9");

    storage->clearAll();
    EXPECT_TRUE(storage->allKeys().empty());
    EXPECT_EQ(storage->stringForKey("k9"), "");
    // Still usable afterwards, and the emptiness is in the files.
    ASSERT_TRUE(storage->setBool(true, "after"));
    storage->clearMemoryCache();
    // Were the clearing only in memory, the old keys k3 to k9 would come back here beside "after".
    EXPECT_EQ(open(name, false)->allKeys(), std::vector<std::string>{"after"});
}

TEST_F(OstraStorageTest, TheStoreLivesInTheFilesOfItsNameUnderTheRoot) {
    const std::string name = uniqueName();
    auto storage = open(name, false);
    ASSERT_TRUE(storage->setString("k", "v"));
    // The fixture's SetUp handed root to the factory, so both files lie directly in it, named
    // after the store with no change to the name.
    EXPECT_TRUE(tovi::platform::isRegularFile(root.file(name)));
    EXPECT_TRUE(tovi::platform::isRegularFile(root.file(name + ".crc")));
}

}  // namespace
