/*
 * Checks that key-value storage calls pass through two mediators unchanged, and that missing
 * implementations surface as runtime errors. The factory mediator initialises the injected factory
 * when constructed and then asks it for stores by name, wrapping each in a storage mediator. The
 * fakes below log the calls they receive, and tests reach the underlying fake through the factory
 * to steer its results or fire its callback. A missing factory fails at construction, but a
 * missing store fails only once it is used.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovi/ToviKVStorageFactoryMediator.h"
#include "tovi/ToviKVStorageMediator.h"

namespace {

// Records what the mediators forward; keeps no values.
class CountingStorage : public ToviKVStorageProtocol {
public:
    bool containsKey(const std::string&) override { return false; }
    // Non-empty on purpose: a mediator that returned a default list instead of forwarding would be
    // noticed.
    std::vector<std::string> allKeys() override { return {"a", "b"}; }
    bool setData(const std::vector<uint8_t>&, const std::string&) override { return false; }
    std::vector<uint8_t> dataForKey(const std::string&) override { return {}; }
    void removeValueForKey(const std::string& key) override { calls.push_back("remove " + key); }
    void removeValuesForKeys(const std::vector<std::string>&) override {}
    bool setString(const std::string&, const std::string&) override { return false; }
    std::string stringForKey(const std::string&) override { return ""; }
    bool setDouble(double, const std::string&) override { return false; }
    double doubleForKey(const std::string&) override { return 0; }
    bool setBool(bool, const std::string&) override { return false; }
    bool boolForKey(const std::string&) override { return false; }
    // The result comes from setResult, so a test can make the same call succeed and then fail.
    bool setObject(const std::shared_ptr<ToviConfigItem>&, const std::string& key) override {
        calls.push_back("set " + key);
        return setResult;
    }
    std::shared_ptr<ToviConfigItem> objectForKey(const std::string& key) override {
        calls.push_back("get " + key);
        return nullptr;
    }
    void clearAll() override { calls.push_back("clear"); }
    void trim() override {}
    void clearMemoryCache() override {}
    void sync() override { calls.push_back("sync"); }
    // Kept so that the test can fire it by hand. The parameter hides the member of the same name,
    // hence "this->".
    void setUpdateCallback(std::function<void()> callback) override { this->callback = std::move(callback); }

    std::vector<std::string> calls;
    bool setResult = true;
    std::function<void()> callback;
};

// Hands out the same storage each time, so a test can inspect through the factory what the
// mediator's store received. With giveNothing set it returns null but still records the request.
class RecordingFactory : public ToviKVStorageFactoryProtocol {
public:
    std::shared_ptr<ToviKVStorageProtocol> createKVStorageWithName(const std::string& name, bool multi) override {
        created.emplace_back(name, multi);
        return giveNothing ? nullptr : storage;
    }
    void initializeKVStorage(const std::string& root) override { roots.push_back(root); }

    std::shared_ptr<CountingStorage> storage = std::make_shared<CountingStorage>();
    bool giveNothing = false;
    std::vector<std::pair<std::string, bool>> created;
    std::vector<std::string> roots;
};

TEST(ToviKVStorageFactoryMediator, WithoutFactoryThrowsTheFixedText) {
    try {
        ToviKVStorageFactoryMediator mediator(nullptr, "/root", true);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        // The text is compared byte for byte, so the message must stay exactly as it is.
        EXPECT_STREQ(e.what(), "注入类未实现VELKKVStorageFactoryProtocol必要方法");
    }
}

TEST(ToviKVStorageFactoryMediator, InitialisesOnceAndPassesItsOwnMultiProcessFlag) {
    auto factory = std::make_shared<RecordingFactory>();
    for (bool multi : {true, false}) {
        // One factory serves both rounds; without clearing, the second round would find two roots
        // and two created stores.
        factory->roots.clear();
        factory->created.clear();
        ToviKVStorageFactoryMediator mediator(factory, "/kv/root", multi);
        // Checked before any store is opened, which shows that the constructor does the
        // initialising.
        EXPECT_EQ(factory->roots, (std::vector<std::string>{"/kv/root"}));
        auto storage = mediator.createKVStorageWithName("a_app_prod");
        ASSERT_TRUE(storage);
        EXPECT_EQ(factory->created, (std::vector<std::pair<std::string, bool>>{{"a_app_prod", multi}}));
        EXPECT_EQ(factory->roots.size(), 1u) << "opening a store does not initialise again";
    }
}

TEST(ToviKVStorageMediator, ForwardsAndReturnsTheStoragesResults) {
    auto factory = std::make_shared<RecordingFactory>();
    ToviKVStorageFactoryMediator mediator(factory, "", false);
    auto storage = mediator.createKVStorageWithName("s");
    EXPECT_EQ(storage->allKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(storage->setObject(nullptr, "k"));
    // Flipping the result between two equal calls shows that the return value is really the
    // storage's and not a constant.
    factory->storage->setResult = false;
    EXPECT_FALSE(storage->setObject(nullptr, "k"));
    EXPECT_EQ(storage->objectForKey("k"), nullptr);
    storage->removeValueForKey("k");
    storage->clearAll();
    storage->sync();
    int fired = 0;
    storage->setUpdateCallback([&fired] { ++fired; });
    // Fired on the underlying fake, not on the mediator, so the count rises only if the callback
    // was handed down.
    factory->storage->callback();
    EXPECT_EQ(fired, 1);
    // Both set calls appear, the refused one included. Listing keys and setting the callback are
    // absent because the fake does not record them.
    EXPECT_EQ(factory->storage->calls,
              (std::vector<std::string>{"set k", "set k", "get k", "remove k", "clear", "sync"}));
}

TEST(ToviKVStorageMediator, EmptyStorageThrowsFromEveryOperation) {
    auto factory = std::make_shared<RecordingFactory>();
    factory->giveNothing = true;
    ToviKVStorageFactoryMediator mediator(factory, "", false);
    auto storage = mediator.createKVStorageWithName("s");
    ASSERT_TRUE(storage) << "the mediator is made even over an empty store";
    // Each operation is wrapped so that the loop can test its throw separately; the captures are
    // references, so the storage must outlive the array.
    const std::function<void()> operations[] = {
        [&] { storage->allKeys(); },
        [&] { storage->removeValueForKey("k"); },
        [&] { storage->setObject(nullptr, "k"); },
        [&] { storage->objectForKey("k"); },
        [&] { storage->clearAll(); },
        [&] { storage->sync(); },
        [&] { storage->setUpdateCallback([] {}); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            // Unlike FAIL, this does not leave the test, so the remaining operations are still
            // tried.
            ADD_FAILURE() << "expected a runtime error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "注入类未实现ToviKVStorageProtocol必要方法");
        }
    }
}

}  // namespace
