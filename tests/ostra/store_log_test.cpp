/*
 * Checks the store's log on its two routes, text printed to standard output and entries collected
 * by a handler. The printing tests set a level, capture standard output around writeStoreLog and
 * compare exact bytes; the others install a ScopedStoreLog and read back what it collected. The
 * level set by setStoreLogLevel outlives the call, so the tests that print hold a DefaultLevel
 * that puts Info back when they end.
 */
#include <gtest/gtest.h>

#include <string>

#include "FoundationTestSupport.h"
#include "ostra/StoreLog.h"

namespace {

using ostra::StoreLogLevel;
using ostra::test::ScopedStoreLog;

// Restores the default level after a test that prints to standard output.
struct DefaultLevel {
    // Runs on an early return from a failed ASSERT too, so a level such as None cannot silence the
    // next test. The handler is left as it is.
    ~DefaultLevel() { ostra::setStoreLogLevel(StoreLogLevel::Info); }
};

// Captures a single call, so the result is exactly what it wrote, newline included. GoogleTest
// allows one stdout capture at a time: don't call this while another is open.
std::string printed(StoreLogLevel level, const char* unit, const char* operation, int line, const char* text) {
    testing::internal::CaptureStdout();
    ostra::writeStoreLog(level, unit, operation, line, "%s", text);
    return testing::internal::GetCapturedStdout();
}

TEST(StoreLogTest, PrintsOneLineToStandardOutputWithoutHandler) {
    DefaultLevel restore;
    ostra::setStoreLogHandler(nullptr);
    ostra::setStoreLogLevel(StoreLogLevel::Info);
    // The prefix puts the line between unit and operation, although the arguments run unit,
    // operation, line.
    EXPECT_EQ(printed(StoreLogLevel::Info, "Ostra", "initialize", 120, "version v1.3.4"),
              "[I] <Ostra:120::initialize> version v1.3.4\n");
    EXPECT_EQ(printed(StoreLogLevel::Error, "MemoryFile_Win32", "mmap", 7, "x"), "[E] <MemoryFile_Win32:7::mmap> x\n");
    // An empty message still prints the prefix, its trailing space and the newline.
    EXPECT_EQ(printed(StoreLogLevel::Warning, "Ostra", "op", 1, ""), "[W] <Ostra:1::op> \n");
}

TEST(StoreLogTest, MessagesOfSixteenBytesAndLongerArePrintedWhole) {
    DefaultLevel restore;
    ostra::setStoreLogLevel(StoreLogLevel::Info);
    // 15, 16 and 17 step across the boundary; 5000 shows that long text is not cut either.
    for (size_t length : {15u, 16u, 17u, 100u, 5000u}) {
        const std::string text(length, 'q');
        EXPECT_EQ(printed(StoreLogLevel::Info, "Ostra", "op", 3, text.c_str()), "[I] <Ostra:3::op> " + text + "\n")
            << length;
    }
    // Formatting with several arguments across the 16-byte boundary.
    testing::internal::CaptureStdout();
    // The formatted text is 49 bytes long, and %u turns 0x01E73806 into 31930374.
    ostra::writeStoreLog(StoreLogLevel::Info, "Ostra_IO", "loadFromFile", 9, "loading [%s] with crc %u sequence %u",
                         "some-store", 0x01E73806u, 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[I] <Ostra_IO:9::loadFromFile> loading [some-store] with crc 31930374 sequence 1\n");
}

TEST(StoreLogTest, MessageWithZeroByteIsWrittenWhole) {
    DefaultLevel restore;
    ostra::setStoreLogLevel(StoreLogLevel::Info);
    testing::internal::CaptureStdout();
    // %c with 0 makes a zero byte the last byte of the message. Measuring the result with strlen
    // would lose it.
    ostra::writeStoreLog(StoreLogLevel::Info, "MemoryFile_Win32", "mmap", 5, "First byte of the file: %c", 0);
    static const char expected[] = "[I] <MemoryFile_Win32:5::mmap> First byte of the file: \0\n";
    // sizeof also counts the literal's own terminator, hence the - 1. Without a length,
    // std::string would stop at the embedded zero.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(expected, sizeof(expected) - 1));
}

TEST(StoreLogTest, LevelFiltersBySignedComparison) {
    const StoreLogLevel levels[] = {StoreLogLevel::Debug, StoreLogLevel::Info, StoreLogLevel::Warning,
                                    StoreLogLevel::Error, StoreLogLevel::None};
    for (StoreLogLevel threshold : levels) {
        ScopedStoreLog log(threshold);
        for (StoreLogLevel level : levels) {
            OSTRA_LOG(level, "Ostra", "filter", "at %d", static_cast<int>(level));
        }
        std::vector<std::string> expected;
        for (StoreLogLevel level : levels) {
            // Equality passes, so a message logged at None is expected even when the threshold is
            // None.
            if (static_cast<int>(level) >= static_cast<int>(threshold)) {
                expected.push_back("at " + std::to_string(static_cast<int>(level)));
            }
        }
        EXPECT_EQ(log.messages(), expected) << "threshold " << static_cast<int>(threshold);
    }
}

TEST(StoreLogTest, NoneSuppressesEveryStoreMessage) {
    DefaultLevel restore;
    ostra::setStoreLogHandler(nullptr);
    ostra::setStoreLogLevel(StoreLogLevel::None);
    testing::internal::CaptureStdout();
    ostra::writeStoreLog(StoreLogLevel::Info, "Ostra", "a", 1, "info");
    ostra::writeStoreLog(StoreLogLevel::Warning, "Ostra", "a", 1, "warning");
    ostra::writeStoreLog(StoreLogLevel::Error, "Ostra", "a", 1, "error");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(StoreLogTest, HandlerReceivesUnitLineOperationAndText) {
    ScopedStoreLog log(StoreLogLevel::Info);
    // OSTRA_LOG must start on the very next line; anything put between the two makes the expected
    // line number wrong.
    const int line = __LINE__ + 1;
    OSTRA_LOG(StoreLogLevel::Warning, "InterProcessLock_Win32", "platformLock", "fail to lock fd=%p, error:%d",
              reinterpret_cast<void*>(static_cast<intptr_t>(0x1f)), 11);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, StoreLogLevel::Warning);
    EXPECT_EQ(entries[0].unit, "InterProcessLock_Win32");
    EXPECT_EQ(entries[0].line, line);
    EXPECT_EQ(entries[0].operation, "platformLock");
    EXPECT_EQ(entries[0].message, "fail to lock fd=0x1f, error:11");
}

TEST(StoreLogTest, LevelLetters) {
    EXPECT_STREQ(ostra::storeLogLevelLetter(StoreLogLevel::Debug), "D");
    EXPECT_STREQ(ostra::storeLogLevelLetter(StoreLogLevel::Info), "I");
    EXPECT_STREQ(ostra::storeLogLevelLetter(StoreLogLevel::Warning), "W");
    EXPECT_STREQ(ostra::storeLogLevelLetter(StoreLogLevel::Error), "E");
    EXPECT_STREQ(ostra::storeLogLevelLetter(StoreLogLevel::None), "N");
    // Values outside the enumerators, above or below, fall back to "N", so the value can't serve
    // as an unchecked array index.
    EXPECT_STREQ(ostra::storeLogLevelLetter(static_cast<StoreLogLevel>(9)), "N");
    EXPECT_STREQ(ostra::storeLogLevelLetter(static_cast<StoreLogLevel>(-1)), "N");

    DefaultLevel restore;
    ostra::setStoreLogLevel(StoreLogLevel::Debug);
    EXPECT_EQ(printed(static_cast<StoreLogLevel>(7), "Ostra", "op", 2, "odd"), "[N] <Ostra:2::op> odd\n");
}

// The result is the text after the last separator, with '/' and '\\' both counting on any
// platform: "a\\b/c.cpp" gives "c.cpp", and "dir/" gives an empty name.
TEST(StoreLogTest, BaseFileName) {
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"/a/b/Ostra.cpp", "Ostra.cpp"},     {"C:\\src\\Ostra_IO.cpp", "Ostra_IO.cpp"},
        {"a\\b/c.cpp", "c.cpp"},             {"plain.cpp", "plain.cpp"},
        {"dir/", ""},                         {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(ostra::baseFileName(c.path), c.base) << c.path;
}

}  // namespace
