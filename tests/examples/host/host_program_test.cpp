// tovi-host as a user runs it: the built program against a configuration tree and packages served
// on 127.0.0.1 from a folder the test writes, its output read line by line.

#include <gtest/gtest.h>

#include <httplib.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "defaults/file/ZipTestArchive.h"
#include "examples/host/HostTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"
#include "support/TestSignal.h"
#include "tovi/ToviUtil.h"

namespace {

using tovi::test::ChildProcess;
using tovi::test::Counter;
using tovi::test::Gate;
using tovi::test::RefusingPort;
using tovi::test::TempDir;
using tovi::test::ZipEntry;

// A generous guard for one line of output (a sanitizer build starts slowly); never reached when
// the program works.
constexpr int kLineWaitMs = 60000;

// Picks the program under test. A non-empty TOVI_HOST_BIN wins. Otherwise the path is worked out
// from this test's own binary, so the working directory does not matter: a test at /b/tests/t
// gives /b/tests/../examples/host/tovi-host.
std::string hostProgram() {
    if (const char* path = std::getenv("TOVI_HOST_BIN"); path != nullptr && *path != '\0') return path;
    char self[PATH_MAX];
    // readlink writes no terminating zero, so one byte of the buffer is held back for the one
    // added below.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    // With no usable link the bare name is returned, which the shell in launch() looks up on PATH.
    if (length <= 0) return "tovi-host";
    self[length] = '\0';
    return std::filesystem::path(self).parent_path().string() + "/../examples/host/tovi-host";
}

// What one run printed (standard output and standard error, in order) and how it ended.
struct HostRun {
    // Stays -1 until finish() has waited for the child, so a run that was never finished cannot
    // pass for exit code 0.
    int exitCode = -1;
    // Held without their newlines, so the tests compare against plain text.
    std::vector<std::string> lines;
    // The end of the run's log, where the program's standard error goes too (a sanitizer's report).
    std::string logTail;

    bool has(const std::string& line) const { return count(line) > 0; }
    // Compares whole lines, leading spaces included: "  skin: ..." (a detail line) and "skin: ..."
    // (a result line) are different lines to has() and count().
    int count(const std::string& line) const {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    // The first line that starts with the prefix, or "".
    std::string startingWith(const std::string& prefix) const {
        for (const std::string& line : lines) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // starts-with test that does not scan the line.
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return "";
    }
    // The lines after the first one equal to title.
    std::vector<std::string> after(const std::string& title) const {
        auto found = std::find(lines.begin(), lines.end(), title);
        // The title itself is left out. When it was never printed the result is empty, so a count
        // made on it is 0 and the expectation fails without a crash.
        return found == lines.end() ? std::vector<std::string>() : std::vector<std::string>(found + 1, lines.end());
    }
    // Handed to SCOPED_TRACE, so a failing expectation shows the run's whole output together with
    // the end of its log.
    std::string text() const {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all + "-- end of the log:\n" + logTail;
    }
};

// The last lines of a file.
std::string tailOf(const std::string& path, size_t lines) {
    std::string text = tovi::test::readFile(path);
    size_t start = text.size();
    for (size_t seen = 0; start > 0 && seen <= lines; --start) {
        if (text[start - 1] == '\n') ++seen;
    }
    return text.substr(start);
}

// Reads the child's output to its end, then collects its exit code and the end of the log. The
// caller keeps the child, which must still be alive here. Lines somebody has already read from it
// are not in the result; finishAfter() puts those back.
HostRun finish(ChildProcess& child, const std::string& logFile) {
    HostRun run;
    // An empty string ends the loop. A blank line of output arrives as "\n", so it does not end
    // the loop and is recorded as "".
    for (std::string line = child.readLine(kLineWaitMs); !line.empty(); line = child.readLine(kLineWaitMs)) {
        if (line.back() == '\n') line.pop_back();
        run.lines.push_back(line);
    }
    run.exitCode = child.wait();
    // Read after wait(), so what the program wrote to its log while shutting down is included.
    run.logTail = tailOf(logFile, 60);
    return run;
}

// How a package is served: whole from /files; from /stall, half of it and then nothing until the
// test lets it go, when the transfer breaks off; from /hold, half of it and the rest once the test
// lets it go.
enum class Serving { Whole, Stalled, Held };

// The served folder: the configuration trees of app "demo", env "online" (target app, or common)
// under /cfg, packages under /files, /stall and /hold. /moved/<path> answers a redirect (the status
// set by redirectWith) to /cfg/<path>.
class HostWorld {
public:
    // Sets up the routes before the server starts. Static files are tried first; no stall, hold or
    // moved folder is made under www_, so requests for those fall through to the handlers below.
    HostWorld() {
        server_.server().set_mount_point("/", www_.path());
        // Makes the handler for both slow routes; rest says whether the second half is sent after
        // the wait or the transfer is cut.
        auto halfThenWait = [this](bool rest) {
            return [this, rest](const httplib::Request& request, httplib::Response& response) {
                // The response is sent after this handler has returned, so the bytes are shared
                // with the provider, which keeps them alive until the transfer is over.
                auto content =
                    std::make_shared<std::string>(tovi::test::readFile(www_.file("files/" + request.matches[1].str())));
                // httplib calls the provider again and again with the offset reached so far until
                // the full size is out. The size announced is the whole package's, so a client can
                // tell that a cut transfer is incomplete.
                response.set_content_provider(content->size(), "application/zip",
                                              [this, content, rest](size_t offset, size_t, httplib::DataSink& sink) {
                                                  // For a package of 1000 bytes the first call comes
                                                  // with offset 0 and writes 500; the second comes
                                                  // with offset 500, is not below half, and goes on to
                                                  // the gate.
                                                  const size_t half = content->size() / 2;
                                                  if (offset < half) {
                                                      sink.write(content->data(), half);
                                                      return true;
                                                  }
                                                  // Counted before the wait, since a test waits for
                                                  // this count before it opens the gate; the other way
                                                  // round both sides would wait for each other.
                                                  stalled_.add();
                                                  stallGate_.wait();
                                                  // Returning false makes httplib break off the
                                                  // transfer with only the first half sent.
                                                  if (!rest) return false;
                                                  sink.write(content->data() + half, content->size() - half);
                                                  return true;
                                              });
            };
        };
        // The captured part of the path is the package's name under files/, so stalled and held
        // packages are stored beside the whole ones and only their URL differs.
        server_.server().Get(R"(/stall/(.+))", halfThenWait(false));
        server_.server().Get(R"(/hold/(.+))", halfThenWait(true));
        server_.server().Get(R"(/moved/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            response.status = redirectStatus_;
            // A path without a host, so the client stays on the same server and port.
            response.set_header("Location", "/cfg/" + request.matches[1].str());
        });
        // Counted before the answer is sent, so a load that has ended has been counted.
        server_.server().set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request.path);
            // Unhandled lets normal routing carry on, so this handler only records. Requests that
            // end in 404 or a redirect are recorded as well.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // A constructor cannot use ASSERT, so the outcome is kept and each test checks started()
        // first.
        started_ = server_.start();
    }
    ~HostWorld() {
        // The gate opens before the server stops, because a handler still waiting at it would hold
        // up the shutdown. The stop is explicit because the gate, the counter and the mutex are
        // declared after server_ and so are destroyed before it, while handlers use them.
        stallGate_.open();
        server_.stop();
    }
    HostWorld(const HostWorld&) = delete;
    HostWorld& operator=(const HostWorld&) = delete;

    bool started() const { return started_; }
    std::string base() const { return server_.url("/cfg"); }
    // The same configuration tree as base(), reached by way of a redirect for each request.
    std::string movedBase() const { return server_.url("/moved"); }
    void redirectWith(int status) { redirectStatus_ = status; }
    // Where the program puts a target's resources when it runs on the world's own roots. It does
    // not apply to a run that start() was given another folder for.
    std::string appRoot(const std::string& target = "app") const {
        return root_.file("res/tovi/demo/" + target + "/online");
    }
    std::string logFile() const { return root_.file("host.log"); }

    // A zip package under files/ and its item, with the package's and every inner file's digest.
    void publishZip(const std::string& id, const std::map<std::string, std::string>& files,
                    Serving serving = Serving::Whole, int version = 1, const std::string& target = "app") {
        // The version is part of the name (skin_1.zip, skin_2.zip), so republishing adds a package
        // and leaves the earlier one in place.
        const std::string name = id + "_" + std::to_string(version) + ".zip";
        std::vector<ZipEntry> entries;
        std::string inner;
        for (const auto& file : files) {
            entries.emplace_back(file.first, file.second);
            // Builds the members of a JSON object, with a comma before each but the first:
            // "a.txt":"<digest>","b.txt":"<digest>". Names go in unescaped, so they must not hold
            // quotes or backslashes.
            inner += std::string(inner.empty() ? "" : ",") + "\"" + file.first + "\":\"" +
                     ToviUtil::md5String(file.second) + "\"";
        }
        std::filesystem::create_directories(www_.file("files"));
        writeZip(www_.file("files/" + name), entries);
        const char* folder = serving == Serving::Stalled ? "/stall/" : serving == Serving::Held ? "/hold/" : "/files/";
        // The package's digest is taken from the finished archive on disk, so the zip has to be
        // written before this call.
        publishItem(target, id, version, ToviUtil::md5File(www_.file("files/" + name)), folder + name,
                    ",\"innerMd5\":{" + inner + "}");
    }
    // A plain file that is not unzipped.
    void publishFile(const std::string& id, const std::string& name, const std::string& content) {
        // The digest published next is that of the content itself, as there is no archive around
        // it. The file is served under its own name, while the program stores it by id and
        // version: notice.txt becomes notice_1.txt.
        tovi::test::writeFileMakingFolders(www_.file("files/" + name), content);
        publishItem("app", id, 1, ToviUtil::md5String(content), "/files/" + name, ",\"noNeedUnZip\":1");
    }
    // An item whose package is not on the server (404).
    void publishMissing(const std::string& id) {
        // The item itself is complete, so the configuration loads normally and the failure comes
        // from the package download. The digest only has to be there.
        publishItem("app", id, 1, ToviUtil::md5String("never served"), "/files/" + id + "_1.zip", "");
    }
    void publishScene(int sceneId, const std::vector<std::string>& ids) {
        std::vector<std::pair<std::string, std::string>> entries;
        // Copies each item's JSON as it stands now, so the resources must be published to the app
        // target before the scene, and a later republish does not change the scene's file. The
        // vector keeps the order of ids, which the scene order test depends on.
        for (const std::string& id : ids) entries.emplace_back(id, items_["app"][id]);
        tovi::test::writeFileMakingFolders(www_.file(treePath("app") + "/scenes/" + std::to_string(sceneId) + ".json"),
                                           tovi::test::configEntriesJson(entries));
    }

    // Starts tovi-host with the world's roots and log (or those below another folder), standard
    // error joined to standard output.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& rootFolder = "") const {
        // Another folder gives a run fresh roots against the same server; two hosts given the same
        // folder share resources, caches and log.
        const std::string root = rootFolder.empty() ? root_.path() : rootFolder;
        const std::vector<std::string> roots{"--res-root", root + "/res", "--kv-root", root + "/kv", "--log",
                                             root + "/host.log"};
        // The roots are added to every command line made here, so callers must not pass these
        // options themselves. No server is added: a run without --server depends on an earlier run
        // having stored one.
        args.insert(args.end(), roots.begin(), roots.end());
        return launch(args);
    }
    // Blocks until the program has ended. Tests that must act while it runs use start() and
    // finish().
    HostRun run(const std::vector<std::string>& args) const {
        std::unique_ptr<ChildProcess> child = start(args);
        return finish(*child, logFile());
    }
    // Without the world's roots.
    static std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& args) {
        // The shell takes the argument after the script as $0 and the rest as "$@", so arguments
        // arrive unsplit even with spaces in them. exec replaces the shell with the program, so
        // the child's pid and exit code are the program's own, which the Ctrl-C test needs.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", hostProgram()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv);
    }

    int requestsUnder(const std::string& prefix) {
        // The server's threads add to the list while a test may be counting.
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&prefix](const std::string& path) {
            return path.rfind(prefix, 0) == 0;
        }));
    }
    // Raised once per stalled or held package that has sent its first half.
    Counter& stalled() { return stalled_; }
    // Lets every stalled and held package go on.
    void release() { stallGate_.open(); }

private:
    // Relative to www_; the leading cfg is the part that base() points at.
    static std::string treePath(const std::string& target) { return "cfg/demo/" + target + "/online"; }

    void publishItem(const std::string& target, const std::string& id, int version, const std::string& md5,
                     const std::string& path, const std::string& more) {
        // Items gather per target, so publishing an id again replaces its entry and the other
        // items stay published.
        std::map<std::string, std::string>& items = items_[target];
        // downloadUrl is absolute, so packages are fetched directly even when the configuration
        // comes through /moved.
        items[id] = "{\"id\":\"" + id + "\",\"version\":" + std::to_string(version) + ",\"md5\":\"" + md5 +
                    "\",\"downloadUrl\":\"" + server_.url(path) + "\",\"app_min_ver\":\"1.0\",\"app_max_ver\":\"9.9\"" +
                    more + "}";
        // Writes the target's whole tree again from the map: one file per item, then all.json with
        // the lot, so the two views of an item agree.
        for (const auto& item : items) {
            tovi::test::writeFileMakingFolders(www_.file(treePath(target) + "/items/" + item.first + ".json"),
                                               item.second);
        }
        tovi::test::writeFileMakingFolders(www_.file(treePath(target) + "/all.json"),
                                           tovi::test::configEntriesJson({items.begin(), items.end()}));
    }

    TempDir root_;
    TempDir www_;
    tovi::test::TestHttpServer server_;
    bool started_ = false;
    // Atomic because the test sets it while a server thread may be reading it.
    std::atomic<int> redirectStatus_{302};
    Counter stalled_;
    // One gate for both slow routes. Once open it lets later requests through as well, so a world
    // has a single release.
    Gate stallGate_;
    std::mutex mutex_;
    std::vector<std::string> requests_;  // guarded by mutex_
    // By target, id to its JSON text.
    std::map<std::string, std::map<std::string, std::string>> items_;
};

// Reads the child's lines up to and including the first one equal to line (false when the output
// ends first); what was read stays in lines, for the run's record.
bool readUntil(ChildProcess& child, const std::string& line, std::vector<std::string>* lines) {
    // Strips newlines just as finish() does, so the two parts of a run can be joined. The lines
    // read are gone from the child's output; pass them on to finishAfter().
    for (std::string next = child.readLine(kLineWaitMs); !next.empty(); next = child.readLine(kLineWaitMs)) {
        if (next.back() == '\n') next.pop_back();
        lines->push_back(next);
        if (next == line) return true;
    }
    return false;
}

// For a child that readUntil() has already read from: puts the earlier lines in front, so the
// run's record is complete and in order.
HostRun finishAfter(ChildProcess& child, const std::string& logFile, std::vector<std::string> linesRead) {
    HostRun run = finish(child, logFile);
    linesRead.insert(linesRead.end(), run.lines.begin(), run.lines.end());
    run.lines = linesRead;
    return run;
}

TEST(HostProgram, IsBuilt) {
    // A program that was not built shows up here by its path, which explains the failures of the
    // other tests.
    EXPECT_EQ(::access(hostProgram().c_str(), X_OK), 0) << hostProgram() << " (set TOVI_HOST_BIN to another)";
}

// The same loads run twice on the same roots: first with nothing stored, then with everything
// stored. The second run must give the same results without fetching a package.
TEST(HostProgram, ColdRunLoadsThenTheSecondRunAnswersLocally) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("skin", {{"colors.txt", "red green blue\n"}, {"big.bin", std::string(256 * 1024, '\x5a')}});
    world.publishFile("notice", "notice.txt", "Hello.\n");
    world.publishScene(7, {"skin", "notice"});
    const std::vector<std::string> loads{"--load", "skin", "--batch", "notice", "--scene", "7"};

    std::vector<std::string> coldArgs{"--server", world.base()};
    coldArgs.insert(coldArgs.end(), loads.begin(), loads.end());
    HostRun cold = world.run(coldArgs);
    SCOPED_TRACE(cold.text());
    EXPECT_EQ(cold.exitCode, 0);
    // The two leading spaces mark the listing made before loading; the result lines below have
    // none.
    EXPECT_TRUE(cold.has("  skin: no valid local copy, status not downloaded (1)"));
    EXPECT_TRUE(cold.has("skin: ok, version 1, downloaded"));
    EXPECT_TRUE(cold.has("  path: " + world.appRoot() + "/skin_1"));
    EXPECT_EQ(tovi::test::readFile(world.appRoot() + "/skin_1/colors.txt"), "red green blue\n");
    EXPECT_TRUE(cold.has("notice: ok, version 1, downloaded"));
    EXPECT_TRUE(cold.has("  path: " + world.appRoot() + "/notice_1.txt"));
    EXPECT_EQ(tovi::test::readFile(world.appRoot() + "/notice_1.txt"), "Hello.\n");
    // Four results are expected: skin from --load, notice from --batch, and both again from the
    // scene.
    EXPECT_GE(cold.count("  status: current (0)"), 4);
    // The scene's resources were loaded by then.
    const std::vector<std::string> scene = cold.after("== scene 7 (lock) ==");
    // Only the lines after the scene's title are counted, as the same resources were reported as
    // downloaded earlier in the run.
    EXPECT_EQ(std::count(scene.begin(), scene.end(), "skin: ok, version 1, answered from the local copy, no download"), 1);
    EXPECT_EQ(std::count(scene.begin(), scene.end(), "notice: ok, version 1, answered from the local copy, no download"),
              1);
    // The total counts results, not distinct resources: two resources, each loaded twice.
    EXPECT_TRUE(cold.has("done: 4 resources ok, 0 failed"));
    // The library's own lines went to the log, not over the bars.
    EXPECT_NE(tovi::test::readFile(world.logFile()).find("| [Tovi] |"), std::string::npos);
    EXPECT_EQ(cold.startingWith("[I]"), "");
    EXPECT_EQ(cold.startingWith("[Info]"), "");

    // Taken before the second run; the same number afterwards proves that no package was asked for
    // again. Configuration requests go under /cfg and do not count.
    const int packagesServed = world.requestsUnder("/files/");
    // No --server: the first run left it under the same roots.
    HostRun warm = world.run(loads);
    SCOPED_TRACE(warm.text());
    EXPECT_EQ(warm.exitCode, 0);
    EXPECT_TRUE(warm.has("  skin: valid local copy, version 1, status current (0)"));
    EXPECT_TRUE(warm.has("  notice: valid local copy, version 1, status current (0)"));
    // Once for --load and once for the scene.
    EXPECT_EQ(warm.count("skin: ok, version 1, answered from the local copy, no download"), 2);
    EXPECT_EQ(warm.count("notice: ok, version 1, answered from the local copy, no download"), 2);
    EXPECT_FALSE(warm.has("skin: ok, version 1, downloaded"));
    EXPECT_TRUE(warm.has("  path: " + world.appRoot() + "/skin_1"));
    EXPECT_TRUE(warm.has("done: 4 resources ok, 0 failed"));
    EXPECT_EQ(world.requestsUnder("/files/"), packagesServed);
}

TEST(HostProgram, ServerThatIsNotThere) {
    // Gives the program a port where connections are refused, so the failure is immediate and does
    // not hang on a timeout.
    RefusingPort refusing;
    const std::string base = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    TempDir root;
    std::unique_ptr<ChildProcess> child =
        HostWorld::launch({"--server", base, "--load", "skin", "--res-root", root.file("res"), "--kv-root",
                           root.file("kv"), "--log", root.file("host.log")});
    HostRun run = finish(*child, root.file("host.log"));
    SCOPED_TRACE(run.text());
    EXPECT_EQ(run.exitCode, 1);
    // The server's absence is reported exactly once, apart from the failure line of the resource
    // itself.
    EXPECT_EQ(run.count("cannot reach the configuration server at " + base + ": connection refused"), 1);
    EXPECT_TRUE(run.has("skin: failed, code 1: fetchConfigWithResId"));
    EXPECT_TRUE(run.has("done: 0 resources ok, 1 failed"));
}

TEST(HostProgram, FailingResourceNamesItsCodeAndText) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("skin", {{"a.txt", "a"}});
    world.publishMissing("gone");
    // One good and one missing resource in a batch: the good one must still load, while the exit
    // code reports the failure.
    HostRun run = world.run({"--server", world.base(), "--batch", "skin,gone", "-q"});
    SCOPED_TRACE(run.text());
    EXPECT_EQ(run.exitCode, 1);
    // Only the code and the mention of 404 are fixed; the rest of the wording may change. If the
    // line is missing, failure is empty and the search below fails too.
    const std::string failure = run.startingWith("gone: failed, code 2001: ");
    EXPECT_NE(failure.find("404"), std::string::npos);
    EXPECT_TRUE(run.has("skin: ok, version 1, downloaded"));
    EXPECT_TRUE(run.has("done: 1 resource ok, 1 failed"));
    // Quiet: results only, no bars; a batch keeps its one title, so its results say what they
    // belong to.
    EXPECT_EQ(run.startingWith("=="), "== batch skin, gone (lock) ==");
    // The check above sees only the first title, so this one makes sure that there is no second.
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                            [](const std::string& line) { return line.rfind("==", 0) == 0; }),
              1);
    EXPECT_EQ(run.startingWith("  skin ["), "");
    EXPECT_EQ(run.startingWith("valid local copies"), "");
}

// Only the first line of output is compared, so the usage text may grow below it.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string firstLine;
};

TEST(HostProgram, CommandLines) {
    // Serves as a cache root with no stored server, and shows at the end that the refused run left
    // nothing in it.
    TempDir empty;
    const CommandLineCase cases[] = {
        {"unknown option", {"--x"}, 2, "tovi-host: unknown option --x; see --help"},
        {"nothing to load", {}, 2, "usage: tovi-host [options] (--load <id> | --batch <id,id,...> | --scene <id>)..."},
        {"help", {"--help"}, 0, "usage: tovi-host [options] (--load <id> | --batch <id,id,...> | --scene <id>)..."},
        {"bad mode", {"--load", "a", "--mode", "x"}, 2,
         "tovi-host: unknown mode x (lock, latest, realtime or preload); see --help"},
        {"no server known", {"--load", "a", "--kv-root", empty.path()}, 2,
         "tovi-host: no configuration server is known for " + empty.path() + "; give --server <base URL>; see --help"},
    };
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> child = HostWorld::launch(c.args);
        HostRun run = finish(*child, "");
        EXPECT_EQ(run.exitCode, c.exitCode);
        // Stops the test here if there was no output, since front() on an empty list is undefined.
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.front(), c.firstLine);
    }
    // Nothing was made for a command line that was refused.
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST(HostProgram, CtrlCStopsTheLoadsAndExitsCleanly) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    std::string payload(512 * 1024, '\0');
    // Spreads the byte values so that the zip stays large: i = 1 gives 7919 >> 3 = 989, cut to the
    // byte 221, and i = 2 gives 1979, cut to 187.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
    world.publishZip("skin", {{"big.bin", payload}}, Serving::Stalled);
    std::unique_ptr<ChildProcess> child = world.start({"--server", world.base(), "--load", "skin"});
    // The download is under way: half the package is out and the server holds the rest back.
    ASSERT_TRUE(world.stalled().waitFor(1));
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    // The gate is still closed, so the program has to end by itself while the server holds back
    // the second half. The world's destructor opens the gate later.
    HostRun run = finish(*child, world.logFile());
    SCOPED_TRACE(run.text());
    // 128 plus the number of SIGINT (2), the usual exit code for a program ended by Ctrl-C.
    EXPECT_EQ(run.exitCode, 130);
    EXPECT_TRUE(run.has("interrupted: stopping the loads"));
    // The load ends as the cancel or the stop reaches it first: the download cancelled (2002), the
    // facade destroyed (1102), or no answer at all.
    EXPECT_TRUE(run.startingWith("skin: failed, code 2002: ") != "" || run.has("skin: failed, code 1102: facade destroyed") ||
                run.has("skin: stopped by Ctrl-C before it answered"));
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "stopped by Ctrl-C");
}

// A payload that does not compress to nothing, so a package has a real download to do.
std::string payloadOf(size_t size, unsigned seed) {
    std::string payload(size, '\0');
    // The seed shifts the sequence, so different seeds give packages of the same size with
    // different content and digests.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(((i + seed) * 7919) >> 3);
    return payload;
}

TEST(HostProgram, TwoHostsAtOnceOnOneRootBothSucceed) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    const std::string payload = payloadOf(512 * 1024, 1);
    // Held, not stalled: both hosts have to be able to finish the download once the gate opens.
    world.publishZip("skin", {{"big.bin", payload}, {"colors.txt", "red\n"}}, Serving::Held);
    world.publishFile("notice", "notice.txt", "Hello.\n");

    // The first host is half-way through the package when the second one starts on the same roots
    // and makes its facade (which is when a start-up cleaning would run).
    std::unique_ptr<ChildProcess> first = world.start({"--server", world.base(), "--load", "skin", "--load", "notice"});
    ASSERT_TRUE(world.stalled().waitFor(1));
    std::unique_ptr<ChildProcess> second = world.start({"--server", world.base(), "--load", "skin", "--load", "notice"});
    std::vector<std::string> secondLines;
    // The result is kept and asserted only after both hosts have finished. An ASSERT here would
    // leave the test before the gate is opened and the second host's output is collected.
    const bool secondStarted = readUntil(*second, "valid local copies before loading:", &secondLines);
    world.release();
    HostRun one = finish(*first, world.logFile());
    HostRun two = finishAfter(*second, world.logFile(), secondLines);
    ASSERT_TRUE(secondStarted) << two.text();
    for (const HostRun* run : {&one, &two}) {
        SCOPED_TRACE(run->text());
        EXPECT_EQ(run->exitCode, 0);
        // The first line for skin must name version 1. With no such line both sides are "" and
        // equal, so the next expectation rules that out. Whether it says downloaded or local copy
        // is left open, as either host may get there first.
        EXPECT_EQ(run->startingWith("skin: ok, version 1, "), run->startingWith("skin: ok"));
        EXPECT_NE(run->startingWith("skin: ok, version 1, "), "");
        EXPECT_NE(run->startingWith("notice: ok, version 1, "), "");
        EXPECT_TRUE(run->has("done: 2 resources ok, 0 failed"));
    }
    // Checks the bytes on disk as well: two hosts unpacking into one folder must not leave a mixed
    // or shortened file.
    EXPECT_EQ(tovi::test::readFile(world.appRoot() + "/skin_1/big.bin"), payload);
    EXPECT_EQ(tovi::test::readFile(world.appRoot() + "/notice_1.txt"), "Hello.\n");

    // A third run on the same roots finds both copies valid.
    HostRun third = world.run({"--load", "skin", "--load", "notice", "-q"});
    SCOPED_TRACE(third.text());
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_TRUE(third.has("skin: ok, version 1, answered from the local copy, no download"));
    EXPECT_TRUE(third.has("notice: ok, version 1, answered from the local copy, no download"));
}

TEST(HostProgram, TwoHostsStartedTogetherOnAFreshRootBothWriteTheEndpoint) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    world.publishFile("notice", "notice.txt", "Hello.\n");
    // Each round takes a new folder, so both hosts store the server's address for the first time
    // at about the same moment. Several rounds give different timings a chance.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        TempDir roots;
        std::unique_ptr<ChildProcess> first = world.start({"--server", world.base(), "--load", "notice", "-q"}, roots.path());
        std::unique_ptr<ChildProcess> second = world.start({"--server", world.base(), "--load", "notice", "-q"}, roots.path());
        // Both are already running, so reading them one after the other does not put their work in
        // sequence.
        HostRun one = finish(*first, roots.file("host.log"));
        HostRun two = finish(*second, roots.file("host.log"));
        for (const HostRun* run : {&one, &two}) {
            SCOPED_TRACE(run->text());
            EXPECT_EQ(run->exitCode, 0);
            EXPECT_EQ(run->startingWith("tovi-host: cannot write"), "");
            EXPECT_NE(run->startingWith("notice: ok, version 1"), "");
        }
        // Both named the same server; a later run finds it there.
        HostRun later = finish(*world.start({"--load", "notice", "-q"}, roots.path()), roots.file("host.log"));
        EXPECT_EQ(later.exitCode, 0) << later.text();
    }
}

TEST(HostProgram, LockModeBringsARepublishedResourceToTheNextRun) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    // Version 2 below uses another seed, so its content and digest really differ.
    world.publishZip("skin", {{"colors.txt", "red\n"}, {"big.bin", payloadOf(256 * 1024, 1)}});
    HostRun first = world.run({"--server", world.base(), "--load", "skin"});
    SCOPED_TRACE(first.text());
    ASSERT_EQ(first.exitCode, 0);
    ASSERT_TRUE(first.has("skin: ok, version 1, downloaded"));
    EXPECT_EQ(first.startingWith("skin: a newer version"), "");

    // Republished: lock mode still answers with the valid local copy at once, and the check the
    // library starts behind it stores the new version before the host stops.
    world.publishZip("skin", {{"colors.txt", "blue\n"}, {"big.bin", payloadOf(256 * 1024, 2)}}, Serving::Whole, 2);
    HostRun second = world.run({"--load", "skin"});
    SCOPED_TRACE(second.text());
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.has("skin: ok, version 1, answered from the local copy, no download"));
    // Here 2 is the status code for outdated; in the next line it is the version that was stored.
    EXPECT_TRUE(second.has("  status: outdated (2)"));
    // Exactly one notice, although the answer itself was still version 1.
    EXPECT_EQ(second.count("skin: a newer version (2) was stored for the next run"), 1);
    EXPECT_TRUE(second.has("done: 1 resource ok, 0 failed"));

    HostRun third = world.run({"--load", "skin"});
    SCOPED_TRACE(third.text());
    EXPECT_EQ(third.exitCode, 0);
    // The version stored behind the previous run is now the local copy, so this run answers with
    // version 2 without a download.
    EXPECT_TRUE(third.has("  skin: valid local copy, version 2, status current (0)"));
    EXPECT_TRUE(third.has("skin: ok, version 2, answered from the local copy, no download"));
    EXPECT_TRUE(third.has("  path: " + world.appRoot() + "/skin_2"));
    EXPECT_EQ(third.startingWith("skin: a newer version"), "");
    EXPECT_EQ(tovi::test::readFile(world.appRoot() + "/skin_2/colors.txt"), "blue\n");
}

TEST(HostProgram, RedirectedServerIsNoProblem) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("skin", {{"a.txt", "a"}});
    world.publishFile("notice", "notice.txt", "Hello.\n");
    world.publishScene(5, {"notice", "skin"});
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        world.redirectWith(status);
        // Fresh roots for each status, or the later rounds would answer from the local copy and
        // prove nothing about the redirect.
        TempDir roots;
        HostRun run = finish(*world.start({"--server", world.movedBase(), "--load", "skin", "--scene", "5"}, roots.path()),
                             roots.file("host.log"));
        SCOPED_TRACE(run.text());
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.startingWith("tovi-host: the configuration server at"), "");
        EXPECT_EQ(run.startingWith("cannot reach"), "");
        EXPECT_TRUE(run.has("skin: ok, version 1, downloaded"));
        // skin from --load, then notice and skin from the scene.
        EXPECT_TRUE(run.has("done: 3 resources ok, 0 failed"));
    }
    // Shows that the requests really went through the redirect.
    EXPECT_GT(world.requestsUnder("/moved/"), 0);
}

// The target selects both the configuration tree on the server and the folder for the resources,
// so the same id can exist under one target and be unknown under another.
TEST(HostProgram, CommonTarget) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("skin", {{"a.txt", "common"}}, Serving::Whole, 1, "common");
    HostRun run = world.run({"--server", world.base(), "--target", "common", "--load", "skin"});
    SCOPED_TRACE(run.text());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.startingWith("tovi-host: the configuration server at"), "");
    EXPECT_TRUE(run.has("skin: ok, version 1, downloaded"));
    EXPECT_TRUE(run.has("  path: " + world.appRoot("common") + "/skin_1"));
    EXPECT_EQ(tovi::test::readFile(world.appRoot("common") + "/skin_1/a.txt"), "common");
    // The app target has no such resource.
    HostRun app = world.run({"--load", "skin", "-q"});
    EXPECT_EQ(app.exitCode, 1) << app.text();
}

// lines is the complete expected output, not a selection from it.
struct UnusableRootCase {
    const char* name;
    std::string resRoot;
    std::string kvRoot;
    std::vector<std::string> lines;
};

TEST(HostProgram, UnusableRootsAreNamedBeforeAnyLoad) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    world.publishFile("notice", "notice.txt", "Hello.\n");
    TempDir dir;
    tovi::test::writeFileMakingFolders(dir.file("file"), "x");
    tovi::test::ReadOnlyFolder locked(dir.file("locked"));
    ASSERT_TRUE(locked.ready()) << "no folder that cannot be written to";
    // The system's wording for the refusal comes from the helper, so the expected lines do not fix
    // it to one text.
    const std::string why = locked.reason();
    const UnusableRootCase cases[] = {
        {"resources below a regular file", dir.file("file/res"), dir.file("kv"),
         {"tovi-host: --res-root " + dir.file("file/res") + " cannot be used: " + dir.file("file") + " is not a folder"}},
        {"resources in a folder that cannot be written to", locked.path(), dir.file("kv"),
         {"tovi-host: --res-root " + locked.path() + " cannot be used: cannot write in " + locked.path() + ": " + why}},
        {"caches below a folder that cannot be written to", dir.file("res"), locked.path() + "/kv",
         {"tovi-host: --kv-root " + locked.path() + "/kv cannot be used: cannot make " + locked.path() + "/kv: " + why}},
        {"both", dir.file("file"), locked.path(),
         {"tovi-host: --res-root " + dir.file("file") + " cannot be used: " + dir.file("file") + " is not a folder",
          "tovi-host: --kv-root " + locked.path() + " cannot be used: cannot write in " + locked.path() + ": " + why}},
    };
    for (const UnusableRootCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> child =
            HostWorld::launch({"--server", world.base(), "--load", "notice", "--res-root", c.resRoot, "--kv-root",
                               c.kvRoot, "--log", dir.file("host.log")});
        HostRun run = finish(*child, dir.file("host.log"));
        SCOPED_TRACE(run.text());
        EXPECT_EQ(run.exitCode, 1);
        // Compares the whole output, so a title, a result or a second message would fail. In the
        // case with two bad roots it also shows that the first does not hide the second.
        EXPECT_EQ(run.lines, c.lines);
    }
    // Nothing was asked of the server.
    EXPECT_EQ(world.requestsUnder("/"), 0);
}

TEST(HostProgram, SceneResultsInTheScenesOrder) {
    HostWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("skin", {{"a.txt", "a"}});
    world.publishZip("icons", {{"b.txt", "b"}});
    world.publishFile("notice", "notice.txt", "Hello.\n");
    // This order differs from both the publishing order (skin, icons, notice) and the alphabetical
    // one (icons, notice, skin), so neither can pass for it by accident.
    world.publishScene(9, {"notice", "skin", "icons"});
    HostRun run = world.run({"--server", world.base(), "--scene", "9", "-q"});
    SCOPED_TRACE(run.text());
    EXPECT_EQ(run.exitCode, 0);
    std::vector<std::string> order;
    for (const std::string& line : run.lines) {
        // Keeps the id in front of the match: "notice: ok, version 1, ..." matches at 6 and gives
        // "notice". Other lines are passed over.
        const size_t ok = line.find(": ok, version 1");
        if (ok != std::string::npos) order.push_back(line.substr(0, ok));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"notice", "skin", "icons"}));
    // Quiet keeps the scene's title.
    EXPECT_EQ(run.lines.front(), "== scene 9 (lock) ==");
}

}  // namespace
