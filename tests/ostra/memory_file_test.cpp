#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>

#include "FoundationTestSupport.h"
#include "ostra/FileHandle.h"
#include "ostra/MemoryFile.h"
#include "ostra/PBWriter.h"
#include "platform/Platform.h"
#include "support/TestEnvironment.h"

namespace {

namespace platform = tovi::platform;
using ostra::MemoryFile;
using ostra::StoreLogLevel;
using ostra::test::LockPeer;
using ostra::test::ScopedStoreLog;
using tovi::test::readFile;
using tovi::test::TempDir;
using tovi::test::writeFile;

const size_t kPage = ostra::systemPageSize();

bool allZero(const std::string& bytes, size_t from = 0) {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != '\0') return false;
    }
    return true;
}

TEST(MemoryFileTest, NewFileIsOnePageOfZerosReadableByTheOwnerOnly) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    TempDir dir;
    const std::string path = dir.file("fresh");
    MemoryFile file(path, 0);
    ASSERT_TRUE(file.isFileValid());
    EXPECT_EQ(file.getFileSize(), kPage);
    EXPECT_EQ(file.sizeOnDisk(), kPage);
    const std::string bytes = readFile(path);
    EXPECT_EQ(bytes.size(), kPage);
    EXPECT_TRUE(allZero(bytes));

    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(MemoryFileTest, OpeningSizesToPageMultiplesOfTheCapacity) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    const struct {
        size_t existing;  // bytes of 'x' on disk before opening; SIZE_MAX: no file
        size_t capacity;
        size_t expected;
    } cases[] = {
        {SIZE_MAX, 0, kPage},
        {SIZE_MAX, 1, kPage},
        {SIZE_MAX, kPage + 1, 2 * kPage},
        {SIZE_MAX, 5000, 8192 > 2 * kPage ? 8192 : 2 * kPage},
        {0, 0, kPage},
        {1, 0, kPage},
        {kPage - 1, 0, kPage},
        {kPage, 0, kPage},
        {kPage + 1, 0, 2 * kPage},
        {3 * kPage, 0, 3 * kPage},      // larger than asked and a page multiple: kept
        {3 * kPage, kPage, 3 * kPage},  // never shrunk on open
        {kPage, 4 * kPage, 4 * kPage},
        {2 * kPage + 7, 2 * kPage, 3 * kPage},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("data");
        if (c.existing != SIZE_MAX) writeFile(path, std::string(c.existing, 'x'));
        MemoryFile file(path, c.capacity);
        ASSERT_TRUE(file.isFileValid()) << c.existing << "/" << c.capacity;
        EXPECT_EQ(file.getFileSize(), c.expected) << c.existing << "/" << c.capacity;
        const std::string bytes = readFile(path);
        ASSERT_EQ(bytes.size(), c.expected);
        const size_t kept = c.existing == SIZE_MAX ? 0 : c.existing;
        EXPECT_EQ(bytes.substr(0, kept), std::string(kept, 'x'));
        EXPECT_TRUE(allZero(bytes, kept)) << "growth is zero-filled";
        // The mapping shows the file.
        EXPECT_EQ(std::memcmp(file.getMemory(), bytes.data(), bytes.size()), 0);
    }
}

TEST(MemoryFileTest, OneByteOverAPageGrowsToTwoPagesZeroFilledFromItsOldEnd) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    TempDir dir;
    const std::string path = dir.file("data");
    writeFile(path, std::string(kPage + 1, '\x7f'));
    MemoryFile file(path, 0);
    ASSERT_TRUE(file.isFileValid());
    EXPECT_EQ(file.getFileSize(), 2 * kPage);
    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 2 * kPage);
    EXPECT_EQ(bytes.substr(0, kPage + 1), std::string(kPage + 1, '\x7f'));
    EXPECT_TRUE(allZero(bytes, kPage + 1));
}

TEST(MemoryFileTest, TruncateRoundsToPagesAndRemaps) {
    TempDir dir;
    const std::string path = dir.file("data");
    ScopedStoreLog log;
    MemoryFile file(path, 2 * kPage);
    ASSERT_EQ(file.getFileSize(), 2 * kPage);
    static_cast<char*>(file.getMemory())[0] = 'A';

    // Same size: nothing happens.
    void* before = file.getMemory();
    log.clear();
    EXPECT_TRUE(file.truncate(2 * kPage));
    EXPECT_EQ(file.getMemory(), before);
    EXPECT_TRUE(log.entries().empty());

    EXPECT_TRUE(file.truncate(1));
    EXPECT_EQ(file.getFileSize(), kPage);
    EXPECT_EQ(readFile(path).size(), kPage);
    ASSERT_TRUE(file.isFileValid());
    EXPECT_EQ(static_cast<char*>(file.getMemory())[0], 'A');

    // Growth: a page multiple stays, anything else goes to the next page multiple; zero-filled.
    EXPECT_TRUE(file.truncate(3 * kPage + 1));
    EXPECT_EQ(file.getFileSize(), 4 * kPage);
    std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 4 * kPage);
    EXPECT_EQ(bytes[0], 'A');
    EXPECT_TRUE(allZero(bytes, 1));

    // The view after a resize is the current mapping: a write through it lands in the file's tail.
    char* memory = static_cast<char*>(file.getMemory());
    memory[4 * kPage - 1] = 'Z';
    ASSERT_TRUE(file.msync(ostra::SyncSynchronous));
    bytes = readFile(path);
    EXPECT_EQ(bytes.back(), 'Z');

    EXPECT_TRUE(file.truncate(0));
    EXPECT_EQ(file.getFileSize(), kPage);
}

TEST(MemoryFileTest, FailedResizeLeavesTheCurrentMapping) {
    TempDir dir;
    const std::string path = dir.file("data");
    ScopedStoreLog log;
    MemoryFile file(path, 0);
    ASSERT_TRUE(file.isFileValid());
    static_cast<char*>(file.getMemory())[10] = 'k';

    // A length no file can have.
    EXPECT_FALSE(file.truncate(SIZE_MAX));
    EXPECT_TRUE(log.hasMessageContaining("fail to truncate [" + path + "] to size"));
    EXPECT_TRUE(log.hasMessageContaining("fail to SetEndOfFile:"));
    ASSERT_TRUE(file.isFileValid());
    EXPECT_EQ(file.getFileSize(), kPage);
    // The view is usable (it is the mapping made after the failure).
    char* memory = static_cast<char*>(file.getMemory());
    EXPECT_EQ(memory[10], 'k');
    memory[kPage - 1] = 'e';
    ASSERT_TRUE(file.msync(ostra::SyncSynchronous));
    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), kPage);
    EXPECT_EQ(bytes[10], 'k');
    EXPECT_EQ(bytes[kPage - 1], 'e');
}

TEST(MemoryFileTest, FirstByteProbeOnAShrunkFileFailsWithoutDeletingIt) {
    TempDir dir;
    const std::string path = dir.file("data");
    ScopedStoreLog log;
    MemoryFile file(path, 0);
    ASSERT_TRUE(file.isFileValid());

    // Another process shrinks the file under the recorded size.
    LockPeer peer(path);
    ASSERT_TRUE(peer.opened());
    ASSERT_EQ(peer.ask("resize 0"), "ok");

    // Mapping again at the recorded size: the first byte lies past the end of the file.
    EXPECT_FALSE(file.mmap());
    EXPECT_FALSE(file.isFileValid());
    EXPECT_EQ(file.getMemory(), nullptr);
    EXPECT_FALSE(file.fileHandle().isOpen());
    EXPECT_TRUE(ostra::pathExists(path)) << "the probe deleted the file";
    EXPECT_TRUE(log.hasMessageContaining("fail to read the first byte of [" + path + "]"));

    // The next load opens it afresh and sizes it again.
    file.reloadFromFile(0);
    EXPECT_TRUE(file.isFileValid());
    EXPECT_EQ(file.getFileSize(), kPage);
}

TEST(MemoryFileTest, GuardedWriteIntoAShrunkMappingReportsTheFault) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    TempDir dir;
    const std::string path = dir.file("data");
    MemoryFile file(path, 2 * kPage);
    ASSERT_TRUE(file.isFileValid());
    LockPeer peer(path);
    ASSERT_TRUE(peer.opened());
    ASSERT_EQ(peer.ask("resize 0"), "ok");

    const char source[8] = "payload";
    EXPECT_FALSE(ostra::memcpyGuarded(static_cast<char*>(file.getMemory()) + kPage, source, sizeof(source)));
    EXPECT_TRUE(ostra::memcpyGuarded(static_cast<char*>(file.getMemory()) + kPage, source, 0));

    ostra::PBWriter writer(file.getMemory(), file.getFileSize());
    writer.setPosition(kPage + 4);
    try {
        writer.writeRawData(source, sizeof(source));
        FAIL() << "a write into the lost mapping succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "fault writing mapped memory");
    }
    EXPECT_EQ(writer.position(), kPage + 4);
    EXPECT_THROW(writer.writeString("abc"), std::runtime_error);
    EXPECT_TRUE(ostra::pathExists(path));
}

TEST(MemoryFileTest, ReloadWaitsWhileAnotherProcessHoldsTheFileLock) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    TempDir dir;
    const std::string path = dir.file("store.crc");
    writeFile(path, std::string(10, 'x'));  // needs resizing on open
    LockPeer peer(path);
    ASSERT_TRUE(peer.opened());
    ASSERT_EQ(peer.ask("lock shared"), "ok");

    auto opened = std::async(std::launch::async, [&] {
        MemoryFile file(path, 0);
        return file.isFileValid() ? file.getFileSize() : 0;
    });
    EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(readFile(path).size(), 10u) << "resized while another process held the lock";
    ASSERT_EQ(peer.ask("unlock shared"), "ok");
    EXPECT_EQ(opened.get(), kPage);
    // The lock was given back.
    EXPECT_EQ(ostra::test::probeLock(path), "none");
}

TEST(MemoryFileTest, ReloadWhileValidWarnsAndMapsAgain) {
    TempDir dir;
    const std::string path = dir.file("data");
    ScopedStoreLog log;
    MemoryFile file(path, 0);
    static_cast<char*>(file.getMemory())[0] = 'r';
    file.reloadFromFile(0);
    EXPECT_TRUE(log.hasMessage(StoreLogLevel::Warning, "MemoryFile_Win32",
                               "calling reloadFromFile while the cache [" + path + "] is still valid"));
    ASSERT_TRUE(file.isFileValid());
    EXPECT_EQ(static_cast<char*>(file.getMemory())[0], 'r');
}

TEST(MemoryFileTest, UnmapAndCloseThenReload) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    TempDir dir;
    const std::string path = dir.file("data");
    MemoryFile file(path, 0);
    file.unmapAndClose();
    EXPECT_FALSE(file.isFileValid());
    EXPECT_EQ(file.getMemory(), nullptr);
    EXPECT_EQ(file.sizeOnDisk(), 0u);
    EXPECT_FALSE(file.msync(ostra::SyncAsynchronous));
    EXPECT_FALSE(file.truncate(2 * kPage));
    file.reloadFromFile(2 * kPage);
    EXPECT_TRUE(file.isFileValid());
    EXPECT_EQ(file.getFileSize(), 2 * kPage);
    EXPECT_TRUE(file.msync(ostra::SyncAsynchronous));
    EXPECT_TRUE(file.msync(ostra::SyncSynchronous));
}

TEST(MemoryFileTest, LogsOpenMapAndCloseLines) {
    TempDir dir;
    const std::string path = dir.file("data");
    ScopedStoreLog log;
    {
        MemoryFile file(path, 0);
        ASSERT_TRUE(file.isFileValid());
    }
    const auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    for (const auto& entry : entries) EXPECT_EQ(entry.unit, "MemoryFile_Win32");
    const auto messages = log.messages();
    auto has = [&](const std::string& prefix, const std::string& suffix) {
        for (const auto& message : messages) {
            if (message.rfind(prefix, 0) == 0 && message.size() >= suffix.size() &&
                message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has("open fd[", "], " + path));
    EXPECT_TRUE(has("mmap to address [", "], [" + path + "]"));
    EXPECT_TRUE(has("closing fd[", "], " + path));
    EXPECT_TRUE(log.hasMessage(StoreLogLevel::Info, "MemoryFile_Win32", std::string("First byte of the file: \0", 25)));
}

TEST(FileHandleTest, WithoutTheCreateBitAMissingFileIsNotCreated) {
    TempDir dir;
    const std::string path = dir.file("missing");
    ScopedStoreLog log;
    ostra::FileHandle handle(path, ostra::OpenFlagRead | ostra::OpenFlagWrite);
    EXPECT_FALSE(handle.isOpen());
    EXPECT_FALSE(ostra::pathExists(path));
    EXPECT_TRUE(log.hasMessage(StoreLogLevel::Error, "MemoryFile_Win32",
                               "fail to open:[" + path + "], " + std::to_string(ENOENT)));
    writeFile(path, "x");
    EXPECT_TRUE(handle.open());
    EXPECT_TRUE(handle.open());  // already open
    handle.close();
    EXPECT_FALSE(handle.isOpen());
    handle.close();
}

TEST(MkPathTest, CreatesEveryMissingDirectory) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    TempDir dir;
    const std::string deep = dir.path() + "/a//b///c/";
    EXPECT_TRUE(ostra::mkPath(deep));
    EXPECT_TRUE(platform::isDirectory(dir.path() + "/a/b/c"));
    EXPECT_TRUE(ostra::mkPath(deep));  // all there already
    EXPECT_TRUE(ostra::mkPath(dir.path()));
}

TEST(MkPathTest, ARegularFileOnTheWayFailsAndCreatesNothingBelowIt) {
    TempDir dir;
    writeFile(dir.file("file"), "not a directory");
    const std::string path = dir.path() + "/file/below/deeper";
    ScopedStoreLog log;
    EXPECT_FALSE(ostra::mkPath(path));
    EXPECT_TRUE(log.hasMessage(StoreLogLevel::Error, "MemoryFile_Win32", path + " attribute:0 not a directry"));
    EXPECT_FALSE(ostra::pathExists(dir.path() + "/file/below"));
    EXPECT_EQ(readFile(dir.file("file")), "not a directory");
}

TEST(MkPathTest, AnUncreatableDirectoryIsLoggedWithTheSystemError) {
    TempDir dir;
    const std::string path = dir.path() + "/" + std::string(300, 'n') + "/y";
    ScopedStoreLog log;
    EXPECT_FALSE(ostra::mkPath(path));
    EXPECT_TRUE(log.hasMessage(StoreLogLevel::Error, "MemoryFile_Win32",
                               "fail to create dir:" + path + ", " + std::to_string(ENAMETOOLONG)));
}

TEST(PathExistsTest, Cases) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    TempDir dir;
    writeFile(dir.file("f"), "");
    EXPECT_FALSE(ostra::pathExists(""));
    EXPECT_TRUE(ostra::pathExists(dir.path()));
    EXPECT_TRUE(ostra::pathExists(dir.file("f")));
    EXPECT_FALSE(ostra::pathExists(dir.file("nothing")));
    EXPECT_EQ(ostra::utf8ToWidePath("d\xc3\xa9j\xc3\xa0"), "d\xc3\xa9j\xc3\xa0");
    EXPECT_EQ(ostra::systemPageSize(), platform::pageSize());
}

}  // namespace
