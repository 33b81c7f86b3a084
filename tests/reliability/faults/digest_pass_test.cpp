#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/Md5Stream.h"
#include "reliability/FaultWorld.h"
#include "reliability/MidwayEnding.h"
#include "support/LoadRecorder.h"
#include "support/TestSignal.h"
#include "support/ThreadWaits.h"
#include "tovi/ToviDownloadImpl.h"
#include "tovi/ToviErrorCodes.h"
#include "tovi/VELKFileProtocol.h"

// The digest passes of a whole load: the file check takes the default downloader's digest of what
// it wrote only for the file as it was written, and a load whose inner files are being hashed on
// several threads when it is cancelled or its facade goes still ends once and leaves nothing
// half-written.

namespace tovi::test::faults {
namespace {

const FileSet kFiles = {{"a.txt", printableNoise(3000, 1)}, {"b/c.txt", printableNoise(5000, 2)}};

float highestOf(const std::vector<float>& values) {
    float highest = 0;
    for (float value : values) highest = value > highest ? value : highest;
    return highest;
}

void load(Tovi& tovi, const std::string& id, LoadRecorder& recorder) {
    tovi.loadLatestWithId(id, recorder.progress(), recorder.completion());
}

// The default downloader, whose completion of a good download first changes one byte of the file
// in place (its length kept), as another writer might between the download and its check.
class ChangingDownloader : public VELKDownloadProtocol {
public:
    explicit ChangingDownloader(bool change) : change_(change) {}

    VELKNetworkStatus networkStatus() override { return inner_.networkStatus(); }
    std::shared_ptr<VELKDownloadTaskProtocol> downloadWithUrl(
        const std::string& url, const std::string& savePath, VELKDownloadPriority priority,
        std::function<void(int, int)> progress,
        std::function<void(int, std::shared_ptr<ToviError>)> completion) override {
        const bool change = change_;
        return inner_.downloadWithUrl(url, savePath, priority, std::move(progress),
                                      [change, savePath, completion](int code, std::shared_ptr<ToviError> error) {
                                          if (change && code == 200 && !error) {
                                              // A clock tick after the last write, so the times move
                                              // even where they are coarse.
                                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                              const int fd = ::open(savePath.c_str(), O_RDWR);
                                              char byte = 0;
                                              if (fd >= 0 && ::pread(fd, &byte, 1, 100) == 1) {
                                                  byte = static_cast<char>(~byte);
                                                  ::pwrite(fd, &byte, 1, 100);
                                              }
                                              if (fd >= 0) ::close(fd);
                                          }
                                          if (completion) completion(code, std::move(error));
                                      });
    }

private:
    ToviDownloadImpl inner_;
    const bool change_;
};

class DigestTakenWhileWriting : public ::testing::TestWithParam<bool> {};

TEST_P(DigestTakenWhileWriting, APackageChangedAfterTheDownloaderWroteItFailsItsCheck) {
    const bool change = GetParam();
    FaultWorld world;
    ASSERT_TRUE(world.started());
    world.param().depends.downloadProtocol = std::make_shared<ChangingDownloader>(change);
    world.publishZip("pack", 1, kFiles);
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);
    LoadRecorder ending;
    load(*tovi, "pack", ending);
    ASSERT_TRUE(ending.wait());
    if (!change) {
        EXPECT_TRUE(ending.success());
        EXPECT_NE(ending.model(), nullptr);
    } else {
        EXPECT_FALSE(ending.success());
        ASSERT_NE(ending.error(), nullptr);
        EXPECT_EQ(ending.error()->code(), 2006);
        // The changed package went, and nothing was unzipped from it.
        EXPECT_FALSE(isPresent(world.downloadPath("pack")));
        EXPECT_EQ(filesBelow(world.appRoot()), FileSet{});
    }
    world.stop();
    EXPECT_EQ(ending.completions(), 1);
}

INSTANTIATE_TEST_SUITE_P(DigestPasses, DigestTakenWhileWriting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ChangedAfterTheWrite" : "LeftAsWritten");
                         });

// An extractor that puts large files of zeros (holes, so they cost no disk) in place of the
// package's entries, so that hashing them takes long enough to be interrupted.
class HoleExtractor : public VELKFileProtocol {
public:
    static constexpr int kFiles = 16;
    static constexpr off_t kFileSize = 16 << 20;

    static std::string name(int i) { return "part_" + std::to_string(100 + i) + ".bin"; }

    std::shared_ptr<ToviError> unzipFileAtPath(const std::string&, const std::string& destination, bool,
                                               const std::string&) override {
        std::filesystem::create_directories(destination);
        for (int i = 0; i < kFiles; ++i) {
            const int fd = ::open((destination + "/" + name(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::ftruncate(fd, kFileSize) != 0) {
                if (fd >= 0) ::close(fd);
                return std::make_shared<ToviError>(kToviFileErrorDomain, 1, ToviError::UserInfo{});
            }
            ::close(fd);
        }
        unzipped.add();
        return nullptr;
    }

    Counter unzipped;
};

std::string zerosDigest(off_t size) {
    const std::vector<char> zeros(1 << 20, '\0');
    Md5Stream digest;
    for (off_t done = 0; done < size; done += static_cast<off_t>(zeros.size())) digest.update(zeros.data(), zeros.size());
    return digest.finish();
}

// What this process has read through read calls so far (the kernel's count).
uint64_t bytesReadSoFar() {
    const std::string io = readFile("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

using Ending = MidwayEnding;

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& row, std::ostream* out) { *out << row.name; }

class DigestPassEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(DigestPassEnding, ALoadEndsOnceAndLeavesNothingHalfWritten) {
    const EndingCase& row = GetParam();
    FaultWorld world;
    ASSERT_TRUE(world.started());
    auto extractor = std::make_shared<HoleExtractor>();
    world.param().depends.fileProtocol = extractor;
    // The package itself is any small zip; its item lists the files the extractor makes.
    world.publishZip("holes", 1, kFiles);
    const std::string digest = zerosDigest(HoleExtractor::kFileSize);
    std::string inner;
    for (int i = 0; i < HoleExtractor::kFiles; ++i) {
        inner += std::string(inner.empty() ? "" : ",") + "\"" + HoleExtractor::name(i) + "\":\"" + digest + "\"";
    }
    const std::string item = "{\"id\":\"holes\",\"version\":1,\"md5\":\"" + world.packageDigest("holes") +
                             "\",\"downloadUrl\":\"" + world.server().url(world.packagePath("holes")) +
                             "\",\"innerMd5\":{" + inner + "}}";
    world.setTreeOverrides({{world.itemPath("holes"), item}, {world.allPath(), configEntriesJson({{"holes", item}})}});
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);

    LoadRecorder ending;
    load(*tovi, "holes", ending);
    ASSERT_TRUE(extractor->unzipped.waitFor(1));
    // The inner check now hashes the files on several threads; end the load once a quarter of their
    // bytes has been read, in the middle of the pass.
    const uint64_t readBefore = bytesReadSoFar();
    const uint64_t total = static_cast<uint64_t>(HoleExtractor::kFiles) * HoleExtractor::kFileSize;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (bytesReadSoFar() - readBefore < total / 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_LT(highestOf(ending.progressValues()), 0.95f) << "the inner check had already ended";
    endMidway(row.ending, *tovi, world, "holes");
    ASSERT_TRUE(ending.wait()) << "the load never ended";
    world.stop();
    EXPECT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    EXPECT_TRUE(LibraryThreads::instance().waitUntilIdle(kHangGuard, {LibraryThreads::Kind::Worker}));
    EXPECT_EQ(ending.completions(), 1);
    if (row.ending == Ending::Cancel) {
        // Nothing is left to cancel once the file is downloaded: the load goes on and succeeds.
        EXPECT_TRUE(ending.success());
        EXPECT_NE(ending.model(), nullptr);
    } else {
        ASSERT_NE(ending.error(), nullptr);
        EXPECT_EQ(ending.error()->code(), kToviErrorCodeFacadeDestroyed);
    }
    // Whatever stayed is whole: the package as published and the extractor's files at full length.
    for (const auto& entry : entriesBelow(world.appRoot())) {
        const std::string path = world.appRoot() + "/" + entry;
        if (std::filesystem::is_directory(path)) continue;
        if (entry == "holes_1.zip") {
            EXPECT_EQ(readFile(path), world.packageBytes("holes"));
        } else if (entry.rfind("holes_1/", 0) == 0) {
            EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(HoleExtractor::kFileSize)) << entry;
        } else {
            EXPECT_EQ(entry.substr(entry.size() - 5), ".lock") << "unexpected " << entry;
        }
    }
    EXPECT_TRUE(world.temporaryFiles().empty()) << joinedLines(world.temporaryFiles());
    EXPECT_TRUE(world.outsideRoots().empty()) << joinedLines(world.outsideRoots());
}

INSTANTIATE_TEST_SUITE_P(DigestPasses, DigestPassEnding,
                         ::testing::Values(EndingCase{"Cancel", Ending::Cancel}, EndingCase{"Destroy", Ending::Destroy},
                                           EndingCase{"StopSdk", Ending::StopSdk}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::test::faults
