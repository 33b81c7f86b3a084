// The registry, file naming, typed access and the limits and faults the store must survive.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "OstraTestSupport.h"
#include "platform/Platform.h"

using namespace ostra_test;
using ostra::MetaRecord;
using ostra::Ostra;
using ostra::StoreProcessMode;
using ostra::ValueBuffer;
using tovi::test::readFile;

namespace {

// The array is sized for the largest digest EVP knows, so the string is built from the returned
// length: 16 bytes for MD5, which hex turns into 32 characters. Passing data.size() keeps a NUL
// byte inside an id part of the hash.
std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return hex(std::string(reinterpret_cast<char*>(digest), length));
}

}  // namespace

// The first open decides the instance. A later open of the same id under the same root must hand
// back the same pointer even when it asks for another process mode, or two instances in one
// process would manage the same files.
TEST(OstraAccess, OneInstancePerIdWhateverLaterCallsAsk) {
    StoreDir dir;
    Ostra* first = dir.open("same", StoreProcessMode::MultiProcess);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(dir.open("same", StoreProcessMode::SingleProcess, 1 << 20), first);
    EXPECT_EQ(first->ostraID(), "same");
    EXPECT_NE(dir.open("other"), first);
    EXPECT_EQ(Ostra::ostraWithID(""), nullptr);
    // The same id under another root is another store.
    StoreDir elsewhere;
    Ostra* second = elsewhere.open("same");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->dataPath(), elsewhere.dataPath("same"));
}

TEST(OstraAccess, FileNamesPlainOrUnderSpecialCharacterDirectory) {
    struct Case {
        std::string id;
        std::string relative;
    };
    // The NUL case gives its length, 8, because a string made from the literal alone would end
    // after "nul". Bytes above 0x7f, as in the UTF-8 id of the last case, count as plain and stay
    // in the file name.
    const std::vector<Case> cases = {
        {"ab", "ab"},
        {"a/b", "specialCharacter/" + md5Hex("a/b")},
        {"a\\b", "specialCharacter/" + md5Hex("a\\b")},
        {"x:y*z?", "specialCharacter/" + md5Hex("x:y*z?")},
        {"q\"<>|", "specialCharacter/" + md5Hex("q\"<>|")},
        {"..", "specialCharacter/" + md5Hex("..")},
        {std::string("nul\0byte", 8), "specialCharacter/" + md5Hex(std::string("nul\0byte", 8))},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    StoreDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        Ostra* store = dir.open(c.id);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->dataPath(), dir.root() + "/" + c.relative);
        EXPECT_EQ(store->metaPath(), dir.root() + "/" + c.relative + ".crc");
        // The write comes before the sizes are measured, so both files exist by then; one short
        // record leaves each of them at a single page.
        ASSERT_TRUE(store->setString("v", "k"));
        EXPECT_EQ(std::filesystem::file_size(store->dataPath()), kPage);
        EXPECT_EQ(std::filesystem::file_size(store->metaPath()), kPage);
    }
    EXPECT_EQ(md5Hex("a/b").size(), 32u);
}

TEST(OstraAccess, SpecialCharacterDirectoryIsMadeWheneverItIsMissing) {
    StoreDir dir;
    ASSERT_TRUE(dir.open("x/1")->setString("1", "k"));
    // The first store is still open when the directory goes, so opening x/2 cannot rely on the
    // directory having been made earlier in this process.
    std::filesystem::remove_all(dir.root() + "/specialCharacter");
    Ostra* second = dir.open("x/2");
    ASSERT_TRUE(second->setString("2", "k"));
    EXPECT_TRUE(std::filesystem::is_regular_file(second->dataPath()));
    // Another process opens the file by its path, which shows that the record is reachable there
    // and not just held in this process's memory.
    StoreChild child(dir.root(), "x/2");
    EXPECT_EQ(child.ask("gets k"), "ok 2");
}

TEST(OstraAccess, NoStoreBeforeInitialize) {
    StoreDir dir;
    // Runs in a process of its own, since initialization done for other tests in this one would
    // spoil the case. The child must report null, exit with 0 and leave no file behind.
    tovi::test::ChildProcess child({tovi::test::helperPath("ostra_child"), "--no-init", dir.root(), "early"});
    EXPECT_EQ(child.readLine(), "null\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.root() + "/early"));
}

TEST(OstraAccess, GettersDecodeWhateverIsStoredWithoutTypeCheck) {
    StoreDir dir;
    Ostra* store = dir.open("types");
    ASSERT_TRUE(store->setString("abc", "s"));
    ASSERT_TRUE(store->setInt32(300, "i"));
    ASSERT_TRUE(store->setBool(true, "b"));

    bool has = false;
    // "abc" is stored as its length and then its characters: 03 61 62 63. Read as an int32, the
    // first varint gives 3, and the getter reports it as found.
    EXPECT_EQ(store->getInt32("s", 0, &has), 3);
    EXPECT_TRUE(has);

    LogRecorder::instance().clear();
    // 300 is stored as the two varint bytes AC 02, while a double needs eight. The read hits the
    // end after those two, so the default comes back and the logged error names position 2 of size
    // 2.
    EXPECT_EQ(store->getDouble("i", 4.5, &has), 4.5);
    EXPECT_FALSE(has);
    EXPECT_EQ(LogRecorder::instance().count("E Ostra getDouble reach end, m_position: 2, m_size: 2"), 1u);

    // 300 read as a length runs past the value: no string, and the output is left alone.
    std::string out = "unchanged";
    EXPECT_FALSE(store->getString("i", out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(store->getString("i", out, false));
    EXPECT_EQ(out, "unchanged");

    EXPECT_TRUE(store->getBool("missing", true, &has));
    EXPECT_FALSE(has);
    EXPECT_TRUE(store->getBytes("missing").empty());
    EXPECT_FALSE(store->getString("missing", out));
    // true is stored as the single byte 1, which is also the varint for 1.
    EXPECT_EQ(store->getInt32("b"), 1);
}

TEST(OstraAccess, EmptyKeyIsNeverStored) {
    StoreDir dir;
    Ostra* store = dir.open("emptykey");
    EXPECT_FALSE(store->setString("v", ""));
    EXPECT_FALSE(store->setInt32(1, ""));
    EXPECT_FALSE(store->setBool(true, ""));
    EXPECT_FALSE(store->setDouble(1.0, ""));
    EXPECT_FALSE(store->setBytes(ValueBuffer("x", 1), ""));
    EXPECT_FALSE(store->containsKey(""));
    store->removeValueForKey("");
    // Starts as true, so the check below proves that the getter itself writes false.
    bool has = true;
    EXPECT_EQ(store->getInt32("", 9, &has), 9);
    EXPECT_FALSE(has);
    EXPECT_TRUE(store->allKeys().empty());
    EXPECT_EQ(payloadOf(readFile(dir.dataPath("emptykey"))), "");
}

TEST(OstraAccess, KeysBeyondTheLocatorsSixteenBitsAreRefused) {
    StoreDir dir;
    Ostra* store = dir.open("longkey");
    ASSERT_TRUE(store->setString("1", "a"));
    // Both files are captured whole, so a refused key that left even part of a record or a changed
    // meta field would show up in the comparison.
    const std::string dataBefore = readFile(dir.dataPath("longkey"));
    const std::string metaBefore = readFile(dir.metaPath("longkey"));
    // Header = varint(key length) + key + varint(value length): 3 + 65532 + 1 is one too many.
    for (size_t length : {size_t(65532), size_t(65535), size_t(65536), size_t(1) << 20}) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(store->setString("v", std::string(length, 'k')));
        EXPECT_FALSE(store->setInt32(1, std::string(length, 'k')));
    }
    EXPECT_EQ(readFile(dir.dataPath("longkey")), dataBefore);
    EXPECT_EQ(readFile(dir.metaPath("longkey")), metaBefore);

    // The longest key that fits: 3 + 65531 + 1 = 65535, the largest sixteen-bit number.
    const std::string longest(65531, 'k');
    ASSERT_TRUE(store->setString("v", longest));
    std::string value;
    EXPECT_TRUE(store->getString(longest, value));
    EXPECT_EQ(value, "v");
    // The child loads the file afresh, so the longest key has to survive the load as well as the
    // write.
    StoreChild child(dir.root(), "longkey");
    EXPECT_EQ(child.ask("gets " + longest), "ok v");
    EXPECT_EQ(child.ask("gets a"), "ok 1");
}

TEST(OstraAccess, ValuesPastThirtyOneBitLengthsAreRefusedUntouched) {
    namespace platform = tovi::platform;
    StoreDir dir;
    Ostra* store = dir.open("hugevalue");
    ASSERT_TRUE(store->setString("1", "a"));
    const std::string dataBefore = readFile(dir.dataPath("hugevalue"));

    // A sparse file mapped over 4 GiB: the refusal must come before any byte is read.
    const uint64_t size = (uint64_t(1) << 32) + 4096;
    int error = 0;
    const platform::FileHandle file = platform::openOrCreateOwnerOnly(dir.base() + "/sparse", &error);
    ASSERT_NE(file, platform::kInvalidFile);
    if (!platform::setFileSize(file, size, &error)) GTEST_SKIP() << "no sparse 4 GiB file here";
    void* mapped = platform::mapShared(file, size, &error);
    if (mapped == nullptr) GTEST_SKIP() << "cannot map 4 GiB here";
    // 2^31 - 1 is the largest signed 32-bit number, 2^31 the first one past it, and 2^32 + 3 would
    // shrink to a plausible 3 if it were cut to 32 bits. The mapping is 2^32 + 4096 bytes long, so
    // each length stays inside it.
    for (uint64_t length : {(uint64_t(1) << 31) - 1, uint64_t(1) << 31, (uint64_t(1) << 32) + 3}) {
        SCOPED_TRACE(length);
        // NoCopy makes the buffer point into the mapping; a copy would read gigabytes before the
        // store could refuse.
        EXPECT_FALSE(store->setBytes(ValueBuffer(mapped, static_cast<size_t>(length), ValueBuffer::CopyMode::NoCopy), "big"));
    }
    platform::unmap(mapped, size, &error);
    platform::closeFile(file, &error);
    EXPECT_EQ(readFile(dir.dataPath("hugevalue")), dataBefore);
    EXPECT_FALSE(store->containsKey("big"));
    EXPECT_TRUE(store->setString("2", "b"));
}

// The file cannot grow (the process may not write past 8 KiB): the set fails, and the writer goes
// on over the mapping that exists afterwards.
TEST(OstraAccess, FailedGrowthKeepsTheWriterOnTheCurrentMapping) {
    StoreDir dir;
    {
        StoreChild child(dir.root(), "nogrow");
        ASSERT_TRUE(child.ready());
        EXPECT_EQ(child.ask("sets a 1"), "ok");
        EXPECT_EQ(child.ask("limitfsize 8192"), "ok");
        EXPECT_EQ(child.ask("setlong big 5000 z"), "fail");
        EXPECT_EQ(child.ask("logcount fail to truncate"), "count 1");
        EXPECT_EQ(child.ask("sets b 2"), "ok");
        // A writer still using sizes or pointers from the attempted larger mapping would lose
        // records or fault during these overwrites. The dump and the one-page file size checked
        // afterwards rule that out.
        for (int i = 0; i < 200; ++i) ASSERT_EQ(child.ask("sets c " + std::to_string(i)), "ok");
        EXPECT_EQ(child.ask("dump"), "dump a=1 b=2 c=199");
        EXPECT_EQ(child.quit(), 0);
    }
    EXPECT_EQ(std::filesystem::file_size(dir.dataPath("nogrow")), kPage);
    StoreChild fresh(dir.root(), "nogrow");
    EXPECT_EQ(fresh.ask("dump"), "dump a=1 b=2 c=199");
}

// The data file is cut short behind a process's mapping (not by a store): touching the lost part
// fails that set without publishing anything, and nothing is deleted.
TEST(OstraAccess, FaultOnMappedMemoryFailsTheSetWithoutPublishing) {
    StoreDir dir;
    StoreChild child(dir.root(), "cut");
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.ask("setlong big 5000 z"), "ok");
    EXPECT_EQ(child.ask("sets k v"), "ok");
    const std::string metaBefore = readFile(dir.metaPath("cut"));
    // Shrinking a file does not shrink a mapping of it: the child still maps the old length, and
    // touching a page past the new end raises SIGBUS. The 5000-byte value was written first to
    // push the next append into that part.
    std::filesystem::resize_file(dir.dataPath("cut"), kPage);

    EXPECT_EQ(child.ask("setlong f 3000 q"), "fail");
    EXPECT_EQ(readFile(dir.metaPath("cut")), metaBefore);
    EXPECT_TRUE(std::filesystem::exists(dir.dataPath("cut")));
    EXPECT_EQ(child.ask("logcount mapped memory not accessible"), "count 1");
    // The process lives on and maps the file as it is now.
    EXPECT_NE(child.ask("gets k"), "");
    // The reply for k just had to be non-empty, since its record lay behind the 5000-byte value
    // and may have gone with the cut. A new write and its read must work normally again.
    EXPECT_EQ(child.ask("sets n 1"), "ok");
    EXPECT_EQ(child.ask("gets n"), "ok 1");
    EXPECT_TRUE(std::filesystem::exists(dir.dataPath("cut")));
    EXPECT_EQ(child.quit(), 0);
}

// The store's meta descriptor is swapped for a read-only one, so every exclusive lock call fails:
// writes must fail with it instead of going on unlocked; shared locks still work for reads.
TEST(OstraAccess, FailedLockCallFailsTheWrite) {
    StoreDir dir;
    Ostra* store = dir.open("lockfail");
    ASSERT_TRUE(store->setString("1", "a"));
    // The links in /proc/self/fd show resolved paths, so the meta path is resolved as well; with a
    // symlink somewhere above it the comparison would otherwise match nothing.
    const std::filesystem::path meta = std::filesystem::canonical(dir.metaPath("lockfail"));
    int metaFd = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The error code overload does not throw, so an entry that has vanished since it was
        // listed is passed over.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == meta && !error) {
            metaFd = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_GE(metaFd, 0);
    const int readOnly = ::open(meta.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // dup2 changes what the descriptor number refers to, so the store goes on using the same
    // number without noticing. A POSIX exclusive record lock needs a descriptor open for writing,
    // a shared one needs reading.
    ASSERT_EQ(::dup2(readOnly, metaFd), metaFd);
    ::close(readOnly);

    const std::string dataBefore = readFile(dir.dataPath("lockfail"));
    const std::string metaBefore = readFile(dir.metaPath("lockfail"));
    LogRecorder::instance().clear();
    EXPECT_FALSE(store->setString("2", "b"));
    EXPECT_FALSE(store->setInt32(2, "a"));
    // No result is checked for these four calls; their failure has to show in the unchanged bytes
    // of both files.
    store->removeValueForKey("a");
    store->removeValuesForKeys({"a", "b"});
    store->trim();
    store->clearAll();
    EXPECT_GE(LogRecorder::instance().count("fail to lock fd="), 1u);
    EXPECT_EQ(readFile(dir.dataPath("lockfail")), dataBefore);
    EXPECT_EQ(readFile(dir.metaPath("lockfail")), metaBefore);
    std::string value;
    EXPECT_TRUE(store->getString("a", value));
    EXPECT_EQ(value, "1");
}

TEST(OstraAccess, ThreadsOfOneProcessShareAnInstance) {
    for (StoreProcessMode mode : {StoreProcessMode::SingleProcess, StoreProcessMode::MultiProcess}) {
        StoreDir dir;
        Ostra* store = dir.open("threads", mode);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    // The thread number in the key means no other thread can change a value
                    // between a thread's write and its read. Ten keys are reused with value
                    // lengths from 1 to 52 bytes, so records keep changing size.
                    const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
                    const std::string value = std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'x');
                    if (!store->setString(value, key)) failures++;
                    std::string read;
                    if (!store->getString(key, read) || read != value) failures++;
                    // Fires at i = 0, 97, 194 and 291, on keys 0, 7, 4 and 1. The first three are
                    // written again later, but key 1 would next come at 301, past the end of the
                    // loop. That leaves 4 x 9 = 36 keys. "none" was never stored and must do no
                    // harm.
                    if (i % 97 == 0) store->removeValuesForKeys({key, "none"});
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        // Each thread's last removal (at i = 291) took its key 1 for good.
        EXPECT_EQ(store->count(), 36u);
        EXPECT_FALSE(store->containsKey("t2-1"));
        StoreChild child(dir.root(), "threads", mode == StoreProcessMode::MultiProcess ? "multi" : "single");
        EXPECT_EQ(child.ask("gets t3-9"), "ok 299" + std::string(299 % 50, 'x'));
    }
}

TEST(OstraAccess, ClearMemoryCacheReloadsOnlyALoadedStore) {
    StoreDir dir;
    Ostra* store = dir.open("cache");
    LogRecorder::instance().clear();
    // The store has not been used yet, so there is nothing to drop, and the empty log shows that
    // the call does not trigger a load.
    store->clearMemoryCache();
    EXPECT_EQ(LogRecorder::instance().lines().size(), 0u);

    ASSERT_TRUE(store->setString("v", "k"));
    store->clearMemoryCache();
    EXPECT_EQ(LogRecorder::instance().count("I Ostra clearMemoryCache clearMemoryCache [cache]"), 1u);
    std::string value;
    EXPECT_TRUE(store->getString("k", value));
    EXPECT_EQ(value, "v");
    // The log still covers the load caused by the set above. That one found no records and does
    // not match this text, so the single match is the reload.
    EXPECT_EQ(LogRecorder::instance().count("loaded [cache] with 1 key-values"), 1u);

    LogRecorder::instance().clear();
    store->sync(ostra::SyncSynchronous);
    EXPECT_EQ(LogRecorder::instance().count("I Ostra sync Ostra::sync, SyncFlag = 1"), 1u);
}
