#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "defaults/download/DownloadRegistry.h"
#include "defaults/download/Downloader.h"
#include "support/TestSignal.h"
#include "support/TestSupport.h"

namespace {

using tovi::DownloadRegistry;
using tovi::Downloader;
using tovi::test::kHangGuard;
using tovi::test::TempDir;

// Nothing listens there; the downloaders in these tests never transfer.
const char kUrl[] = "http://127.0.0.1:9/f";

// A downloader added to the registry for as long as it lives.
class Registered {
public:
    explicit Registered(const std::string& path) : downloader_(kUrl, path) { registry().add(&downloader_); }
    ~Registered() { remove(); }

    static DownloadRegistry& registry() { return DownloadRegistry::instance(); }
    Downloader* get() { return &downloader_; }
    bool claim(uint64_t number, std::chrono::milliseconds bound = kHangGuard) {
        return registry().claimOutputPath(&downloader_, downloader_.outputPath, number, bound);
    }
    void remove() {
        if (removed_) return;
        removed_ = true;
        registry().remove(&downloader_);
    }

private:
    Downloader downloader_;
    bool removed_ = false;
};

bool waitUntilStopped(Downloader* downloader) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!downloader->stopped && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return downloader->stopped;
}

// The thread of the newer download may start first and even finish before the older one claims.
TEST(DownloadRegistry, AnOlderNumberFindsThePathTakenEvenAfterTheNewerEnded) {
    TempDir dir;
    const std::string path = dir.file("f");
    const uint64_t older = Registered::registry().reserveNumber();
    const uint64_t newer = Registered::registry().reserveNumber();
    ASSERT_LT(older, newer);
    {
        Registered downloader(path);
        EXPECT_TRUE(downloader.claim(newer));
    }
    Registered late(path);
    EXPECT_FALSE(late.claim(older));
    EXPECT_FALSE(late.get()->stopped);

    // Other paths and later numbers are not affected.
    Registered elsewhere(dir.file("g"));
    EXPECT_TRUE(elsewhere.claim(Registered::registry().reserveNumber()));
    late.remove();
    Registered next(path);
    EXPECT_TRUE(next.claim(Registered::registry().reserveNumber()));
}

// Each newer claim stops the older claimants and goes ahead only once they have been removed; one
// that is stopped while it waits gives up.
TEST(DownloadRegistry, ANewerClaimStopsTheOlderOnesAndWaitsForTheirRemoval) {
    TempDir dir;
    const std::string path = dir.file("f");
    Registered first(path), second(path), third(path);
    const uint64_t numbers[] = {Registered::registry().reserveNumber(), Registered::registry().reserveNumber(),
                                Registered::registry().reserveNumber()};
    ASSERT_TRUE(first.claim(numbers[0]));

    std::atomic<bool> secondReturned{false};
    std::future<bool> secondClaim = std::async(std::launch::async, [&] {
        // Bounded beyond the hang guard: only the stop may end this wait in time.
        const bool claimed = second.claim(numbers[1], 2 * kHangGuard);
        secondReturned = true;
        return claimed;
    });
    ASSERT_TRUE(waitUntilStopped(first.get()));
    EXPECT_FALSE(secondReturned);

    std::atomic<bool> thirdReturned{false};
    std::future<bool> thirdClaim = std::async(std::launch::async, [&] {
        const bool claimed = third.claim(numbers[2]);
        thirdReturned = true;
        return claimed;
    });
    ASSERT_TRUE(waitUntilStopped(second.get()));
    ASSERT_EQ(secondClaim.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(secondClaim.get());
    second.remove();
    EXPECT_FALSE(thirdReturned);  // the first still holds the file

    first.remove();
    ASSERT_EQ(thirdClaim.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(thirdClaim.get());
    EXPECT_FALSE(third.get()->stopped);
}

TEST(DownloadRegistry, AClaimGivesUpWhenTheOlderClaimantStaysPastTheBound) {
    TempDir dir;
    const std::string path = dir.file("f");
    Registered older(path), newer(path);
    const uint64_t first = Registered::registry().reserveNumber();
    const uint64_t second = Registered::registry().reserveNumber();
    ASSERT_TRUE(older.claim(first));
    EXPECT_FALSE(newer.claim(second, std::chrono::milliseconds(50)));
    EXPECT_TRUE(older.get()->stopped);
}

}  // namespace
