/*
 * Checks when an obtained item is announced to listeners as added, as changed, or not at all. The
 * manager holds a record per resource id: the first sighting is an addition, and a later item is a
 * change if one of five fields differs from the record. A recording listener turns notifications
 * into short texts, so the tests can compare their order and number exactly. The last two tests
 * cover a listener that leaves during its own notification and several threads reporting the same
 * id.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/local/ToviResRefreshManager.h"
#include "core/local/LocalResFixture.h"

namespace {

using tovi::test::LocalResWorld;

// Writes down every notification it hears as "added R 3" or "changed R 4".
class RecordingListener : public ToviResRefreshListener {
public:
    void onResAdded(const std::string resId, const std::shared_ptr<ToviModel>& model) override {
        note("added", resId, model);
    }
    void onResChanged(const std::string resId, const std::shared_ptr<ToviModel>& model) override {
        note("changed", resId, model);
    }
    // Returns a copy made under the lock, so the caller can compare it while another thread may
    // still be adding events.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::shared_ptr<ToviModel>> models() {
        std::lock_guard<std::mutex> lock(mutex_);
        return models_;
    }
    // Optional hook run after an event is written down. It is read without the lock, so set it
    // before the listener is registered.
    std::function<void()> onEvent;

private:
    void note(const std::string& kind, const std::string& resId, const std::shared_ptr<ToviModel>& model) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(kind + " " + resId + " " + std::to_string(model->version));
            models_.push_back(model);
        }
        // Runs after the inner block has released the mutex; a hook that called events() under the
        // lock would block on itself.
        if (onEvent) onEvent();
    }

    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::shared_ptr<ToviModel>> models_;
};

std::shared_ptr<ToviConfigItem> item(int version = 3) { return LocalResWorld::item("R", version); }

using Vs = std::vector<std::string>;

TEST(ToviResRefreshManager, ChangesAreTheFiveFieldsOnlyAndRecordsAreCopies) {
    struct Case {
        const char* name;
        std::function<void(ToviConfigItem&)> change;
        bool heard;
    };
    const Case cases[] = {
        {"nothing", [](ToviConfigItem&) {}, false},
        {"version", [](ToviConfigItem& i) { i.version = 4; }, true},
        {"close", [](ToviConfigItem& i) { i.close = 1; }, true},
        {"fileExtra", [](ToviConfigItem& i) { i.fileExtra = "x"; }, true},
        {"app_min_ver", [](ToviConfigItem& i) { i.app_min_ver = "1.0"; }, true},
        {"app_max_ver", [](ToviConfigItem& i) { i.app_max_ver = "2.0"; }, true},
        {"downloadUrl", [](ToviConfigItem& i) { i.downloadUrl = "http://other/R.zip"; }, false},
        {"md5", [](ToviConfigItem& i) { i.md5 = "ffffffffffffffffffffffffffffffff"; }, false},
        {"task_id", [](ToviConfigItem& i) { i.task_id = "T9"; }, false},
        {"size", [](ToviConfigItem& i) { i.size = 99; }, false},
    };
    for (const Case& c : cases) {
        // A new object with the change, and the very object obtained before, changed in place.
        for (bool inPlace : {false, true}) {
            // A fresh manager for each pass, since a record left from the previous one would turn
            // the first sighting into a repeat.
            ToviResRefreshManager manager;
            auto listener = std::make_shared<RecordingListener>();
            manager.addListener(listener);
            auto first = item();
            manager.onResObtained(first);
            // In place, first and second are one object. A manager that kept the pointer as its
            // record would compare the object with itself and miss the change, so this pass proves
            // the record is a copy.
            auto second = inPlace ? first : std::make_shared<ToviConfigItem>(*first);
            c.change(*second);
            manager.onResObtained(second);
            // Read after the change: the version row expects "changed R 4", while the close row
            // expects "changed R 3".
            const std::string v = std::to_string(second->version);
            Vs expected = c.heard ? Vs{"added R 3", "changed R " + v} : Vs{"added R 3"};
            EXPECT_EQ(listener->events(), expected) << c.name << (inPlace ? " in place" : "");
            // Listeners get the obtained object itself.
            if (c.heard) {
                EXPECT_EQ(listener->models().back(), second) << c.name;
            }
        }
    }
}

TEST(ToviResRefreshManager, NothingIsRecordedWithoutListenersOrForInvalidItems) {
    ToviResRefreshManager manager;
    // Nobody is listening yet. Had this been recorded, the same item further down would be no
    // news, and "added R 3" would never come.
    manager.onResObtained(item(3));
    auto listener = std::make_shared<RecordingListener>();
    manager.addListener(listener);

    auto invalid = LocalResWorld::item("S", 1);
    // An empty md5 is enough to make the item invalid.
    invalid->md5.clear();
    manager.onResObtained(invalid);
    manager.onResObtained(nullptr);
    EXPECT_TRUE(listener->events().empty());

    manager.onResObtained(item(3));
    invalid->md5 = "0123456789abcdef0123456789abcdef";
    // S comes through as added and not as changed, so the rejected attempt left no record behind.
    manager.onResObtained(invalid);
    EXPECT_EQ(listener->events(), (Vs{"added R 3", "added S 1"}));
}

TEST(ToviResRefreshManager, ListenersAreRegisteredOnceAndRemovedByObject) {
    ToviResRefreshManager manager;
    auto twice = std::make_shared<RecordingListener>();
    auto other = std::make_shared<RecordingListener>();
    manager.addListener(twice);
    // Registering the same object again has no effect; otherwise the listener would hear "added R
    // 3" twice.
    manager.addListener(twice);
    manager.addListener(other);
    manager.addListener(nullptr);
    manager.removeListener(nullptr);
    manager.onResObtained(item(3));
    EXPECT_EQ(twice->events(), (Vs{"added R 3"}));

    manager.removeListener(twice);
    // Version 4 is measured against the record of version 3, which stays when a listener leaves,
    // so the remaining one hears a change and not an addition.
    manager.onResObtained(item(4));
    EXPECT_EQ(twice->events(), (Vs{"added R 3"}));
    EXPECT_EQ(other->events(), (Vs{"added R 3", "changed R 4"}));

    // notifyResChanged tells whoever is registered now; recordModel keeps a copy.
    manager.notifyResChanged(item(7));
    EXPECT_EQ(other->events().back(), "changed R 7");
    auto recorded = item(8);
    manager.recordModel(recorded, "R");
    // Edits the object just recorded. The record still says 8, so obtaining the object with 9 is a
    // change; a shared pointer would have hidden it.
    recorded->version = 9;
    manager.onResObtained(recorded);
    EXPECT_EQ(other->events().back(), "changed R 9");
}

TEST(ToviResRefreshManager, AListenerMayRemoveItselfWhileBeingNotified) {
    ToviResRefreshManager manager;
    auto leaving = std::make_shared<RecordingListener>();
    auto staying = std::make_shared<RecordingListener>();
    // The hook is stored inside the listener, so capturing a shared pointer would make the
    // listener own itself and never be released.
    std::weak_ptr<RecordingListener> weakLeaving = leaving;
    int leavingHeard = 0;
    leaving->onEvent = [&manager, &leavingHeard, weakLeaving] {
        ++leavingHeard;
        // Calls back into the manager in the middle of its notification. This works only if the
        // manager neither holds a lock that removeListener needs nor walks the very list being
        // changed.
        if (auto self = weakLeaving.lock()) manager.removeListener(self);
    };
    manager.addListener(leaving);
    manager.addListener(staying);
    leaving.reset();  // the registration is the only owner now

    manager.onResObtained(item(3));
    manager.onResObtained(item(4));
    // The listener registered after the leaving one still hears the event during which the removal
    // happened.
    EXPECT_EQ(staying->events(), (Vs{"added R 3", "changed R 4"}));
    EXPECT_EQ(leavingHeard, 1);
    EXPECT_TRUE(weakLeaving.expired()) << "the registration was dropped and the listener released";
}

TEST(ToviResRefreshManager, ConcurrentFirstSightingsOfOneIdAreOneAddition) {
    ToviResRefreshManager manager;
    auto listener = std::make_shared<RecordingListener>();
    manager.addListener(listener);
    std::vector<std::thread> threads;
    // 8 threads with 50 calls each report the same item 400 times. If looking up the record and
    // writing it were separate steps, two threads could both find none and both announce an
    // addition.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&manager] {
            for (int i = 0; i < 50; ++i) manager.onResObtained(item(3));
        });
    }
    // All calls have returned after the joins, so the list of events is complete when it is
    // compared.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(listener->events(), (Vs{"added R 3"}));
}

}  // namespace
