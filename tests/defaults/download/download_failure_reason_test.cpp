#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "defaults/download/DownloadTestSupport.h"
#include "support/TestSupport.h"
#include "support/TransportFaultServers.h"
#include "tovi/ToviUtil.h"

namespace {

using tovi::test::DownloadRecord;
using tovi::test::LoggedLine;
using tovi::test::ScopedLogger;
using tovi::test::TempDir;
using tovi::test::TransportFault;
using tovi::test::TransportFaultServers;

constexpr const char* kQuerySecret = "s3cret-in-the-query";
constexpr const char* kUserSecret = "s3cret-in-the-user-info";

std::vector<LoggedLine> downloaderErrors(tovi::test::RecordingLogger& logger) {
    std::vector<LoggedLine> errors;
    for (const LoggedLine& line : logger.lines()) {
        if (line.level == VELKLogLevel::Error && line.function == "tovi::Downloader::Download") errors.push_back(line);
    }
    return errors;
}

// Each fault ends the download as before, (-1, "no response") and no file, and puts its reason into
// the library's log at Error with the URL's host and port: never the path's query or user info.
TEST(DownloadFailureReasons, EachTransportFaultIsLoggedWithItsHostAndNeverTheQuery) {
    ScopedLogger logger;
    TransportFaultServers servers;
    ASSERT_TRUE(servers.ready()) << "a fault server or certificate could not be made";
    TempDir dir;
    ToviDownloadImpl downloader;

    struct Row {
        std::string name;
        std::string url;
        std::string logged;
        std::string path;
        std::shared_ptr<DownloadRecord> record = std::make_shared<DownloadRecord>();
    };
    std::vector<Row> rows;
    for (const TransportFault& fault : servers.faults()) {
        const std::string hostAndPort = fault.base.substr(fault.base.find("://") + 3);
        rows.push_back({fault.name, fault.base + "/pkg/file.bin?token=" + kQuerySecret,
                        "Failed to download from " + hostAndPort + ": " + fault.reason, "", nullptr});
    }
    // The pattern lets user info through; the client refuses it, and the log names no part of it.
    rows.push_back({"user info in the URL",
                    std::string("http://someone:") + kUserSecret + "@127.0.0.1:1/pkg/file.bin?token=" + kQuerySecret,
                    "Failed to download: the URL names no usable host and port", "", nullptr});

    // All at once: the slowest row is the read time-out.
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].path = dir.file("row" + std::to_string(i) + "/file.bin");
        rows[i].record = std::make_shared<DownloadRecord>();
        tovi::test::startDownload(downloader, rows[i].url, rows[i].path, rows[i].record);
    }
    for (Row& row : rows) ASSERT_TRUE(row.record->waitForCompletion()) << row.name;
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());

    const std::vector<LoggedLine> errors = downloaderErrors(*logger);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.record->completionCount(), 1);
        EXPECT_EQ(row.record->code, -1);
        EXPECT_EQ(tovi::test::errorText(row.record->error), "no response");
        EXPECT_FALSE(ToviUtil::fileExistsAtPath(row.path, nullptr));
        int matching = 0;
        for (const LoggedLine& line : errors) matching += line.message == row.logged ? 1 : 0;
        EXPECT_EQ(matching, 1) << "expected the line: " << row.logged;
    }
    EXPECT_EQ(errors.size(), rows.size());
    for (const LoggedLine& line : logger->lines()) {
        EXPECT_EQ(line.message.find(kQuerySecret), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(kUserSecret), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("/pkg/"), std::string::npos) << line.message;
    }
    EXPECT_EQ(servers.downgradedRequests(), 0u);
}

// A download that is stopped (a newer one of the same path took over) is no failure to report.
TEST(DownloadFailureReasons, ASupersededDownloadLogsNothing) {
    ScopedLogger logger;
    tovi::test::RawHttpServer slow([](tovi::test::RawHttpServer::Connection& c) {
        if (c.target() == "/first") {
            // A head and a start, then nothing until the newer download has stopped this one.
            if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc")) c.waitUntil(nullptr);
        } else {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
        }
    });
    ASSERT_TRUE(slow.listening());
    TempDir dir;
    ToviDownloadImpl downloader;
    const std::string base = "http://127.0.0.1:" + std::to_string(slow.port());
    auto first = std::make_shared<DownloadRecord>();
    tovi::test::startDownload(downloader, base + "/first", dir.file("f.bin"), first);
    ASSERT_TRUE(first->waitForProgress());
    auto second = tovi::test::runDownload(base + "/second", dir.file("f.bin"));
    ASSERT_TRUE(first->waitForCompletion());
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    EXPECT_EQ(second->code, 200);
    EXPECT_EQ(first->code, -1);
    EXPECT_EQ(tovi::test::readFile(dir.file("f.bin")), "new");
    EXPECT_TRUE(downloaderErrors(*logger).empty());
}

}  // namespace
