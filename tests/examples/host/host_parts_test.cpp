// The example host's parts that need no library running: the command line, the report texts, the
// progress board and its two drawers, the server URL and the probe, the save-path reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConfigServerProbe.h"
#include "EndpointFile.h"
#include "HostOptions.h"
#include "HostReport.h"
#include "ProgressBoard.h"
#include "SavePath.h"
#include "StorageRoots.h"
#include "defaults/download/TestCertificates.h"
#include "examples/host/HostTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

namespace {

using namespace tovi::host;
using tovi::test::RefusingPort;

// ---- The command line ---------------------------------------------------------------------------

struct ParseCase {
    // Shown by SCOPED_TRACE, so a failure inside the loop names its row of the table.
    const char* name;
    // The arguments only, without the program's name in front.
    std::vector<std::string> args;
    ParseResult::Action action;
    std::string message;  // for Error: the whole line
};

// Each row gives one command line and the action it must lead to. The message is compared for
// every row, so actions other than Error must leave it empty.
TEST(HostOptions, ProblemsAndActions) {
    // Scene ids must fit a signed 64-bit number: 9223372036854775807 is the largest and runs,
    // while 9223372036854775808 is one more and is an error. A command line with valid options but
    // nothing to load asks for the usage text and is no error.
    const ParseCase cases[] = {
        {"unknown option", {"--x"}, ParseResult::Action::Error, "tovi-host: unknown option --x; see --help"},
        {"unknown short option", {"--load", "a", "-z"}, ParseResult::Action::Error,
         "tovi-host: unknown option -z; see --help"},
        {"stray argument", {"skin"}, ParseResult::Action::Error, "tovi-host: unexpected argument skin; see --help"},
        {"value missing at the end", {"--load"}, ParseResult::Action::Error,
         "tovi-host: option --load needs a value; see --help"},
        {"empty inline value", {"--load="}, ParseResult::Action::Error,
         "tovi-host: option --load needs a value; see --help"},
        {"server without scheme", {"--server", "127.0.0.1:8000", "--load", "a"}, ParseResult::Action::Error,
         "tovi-host: --server needs an http:// or https:// URL, not 127.0.0.1:8000; see --help"},
        {"server of another scheme", {"--server=ftp://h/", "--load", "a"}, ParseResult::Action::Error,
         "tovi-host: --server needs an http:// or https:// URL, not ftp://h/; see --help"},
        {"server without host", {"--server", "http:///x", "--load", "a"}, ParseResult::Action::Error,
         "tovi-host: --server needs an http:// or https:// URL, not http:///x; see --help"},
        {"unknown mode", {"--mode", "fast", "--load", "a"}, ParseResult::Action::Error,
         "tovi-host: unknown mode fast (lock, latest, realtime or preload); see --help"},
        {"empty id in a batch", {"--batch", "a,,b"}, ParseResult::Action::Error,
         "tovi-host: --batch needs ids separated by commas, not a,,b; see --help"},
        {"trailing comma in a batch", {"--batch", "a,"}, ParseResult::Action::Error,
         "tovi-host: --batch needs ids separated by commas, not a,; see --help"},
        {"unknown target", {"--target", "web", "--load", "a"}, ParseResult::Action::Error,
         "tovi-host: --target needs app or common, not web; see --help"},
        {"target as a number", {"--target=1", "--load", "a"}, ParseResult::Action::Error,
         "tovi-host: --target needs app or common, not 1; see --help"},
        {"scene that is no number", {"--scene", "4x"}, ParseResult::Action::Error,
         "tovi-host: --scene needs a decimal scene id, not 4x; see --help"},
        {"scene beyond 64 bits", {"--scene", "9223372036854775808"}, ParseResult::Action::Error,
         "tovi-host: --scene needs a decimal scene id, not 9223372036854775808; see --help"},
        {"a lone minus as scene", {"--scene", "-"}, ParseResult::Action::Error,
         "tovi-host: --scene needs a decimal scene id, not -; see --help"},
        {"nothing to load", {"--server", "http://h"}, ParseResult::Action::Usage, ""},
        {"no arguments", {}, ParseResult::Action::Usage, ""},
        {"help wins over a bad option after it", {"--help", "--x"}, ParseResult::Action::Help, ""},
        {"short help", {"--load", "a", "-h"}, ParseResult::Action::Help, ""},
        {"negative scene", {"--scene", "-3"}, ParseResult::Action::Run, ""},
        {"largest scene", {"--scene", "9223372036854775807"}, ParseResult::Action::Run, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing stops at a help option: in "--help --x" the unknown option behind it is not
        // reported. Help also wins when a complete job stands before it, as in "--load a -h".
        ParseResult result = OptionParser::parse(c.args);
        EXPECT_EQ(result.action, c.action);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(HostOptions, ValuesDefaultsAndJobOrder) {
    // Only the job is given, so everything checked below is a default. The server has none and
    // stays empty.
    ParseResult defaults = OptionParser::parse({"--load", "skin"});
    ASSERT_EQ(defaults.action, ParseResult::Action::Run);
    EXPECT_EQ(defaults.options.server, "");
    EXPECT_EQ(defaults.options.resRoot, "./tovi-demo/res");
    EXPECT_EQ(defaults.options.kvRoot, "./tovi-demo/kv");
    EXPECT_EQ(defaults.options.logFile, "./tovi-demo/host.log");
    EXPECT_EQ(defaults.options.appId, "demo");
    EXPECT_EQ(defaults.options.env, "online");
    EXPECT_EQ(defaults.options.target, "app");
    EXPECT_EQ(defaults.options.mode, LoadMode::Lock);
    EXPECT_EQ(defaults.options.verbosity, Verbosity::Normal);

    // Mixes the two ways to give a value, "--server=URL" and "--res-root /r", because both must
    // lead to the same options.
    ParseResult result = OptionParser::parse({"--server=https://cfg.example/tovi", "--res-root", "/r", "--kv-root=/k",
                                              "--log", "/l.log", "--app-id", "shop", "--env=test", "--target",
                                              "common", "--scene", "42",
                                              "--batch", "b,a,b,c", "--load", "x", "--mode", "preload", "-q"});
    ASSERT_EQ(result.action, ParseResult::Action::Run) << result.message;
    const HostOptions& options = result.options;
    EXPECT_EQ(options.server, "https://cfg.example/tovi");
    EXPECT_EQ(options.resRoot, "/r");
    EXPECT_EQ(options.kvRoot, "/k");
    EXPECT_EQ(options.logFile, "/l.log");
    EXPECT_EQ(options.appId, "shop");
    EXPECT_EQ(options.env, "test");
    EXPECT_EQ(options.target, "common");
    // --mode stands behind all three jobs on the command line and still counts: the mode belongs
    // to the options as a whole, not to the jobs that follow it.
    EXPECT_EQ(options.mode, LoadMode::Preload);
    EXPECT_EQ(options.verbosity, Verbosity::Quiet);
    // In command-line order; a batch keeps the first of each id.
    ASSERT_EQ(options.jobs.size(), 3u);
    EXPECT_EQ(options.jobs[0].kind, LoadJob::Kind::Scene);
    // A scene id is checked as a number but kept as text, in the same id list that the other kinds
    // of job use.
    EXPECT_EQ(options.jobs[0].ids, std::vector<std::string>{"42"});
    EXPECT_EQ(options.jobs[1].kind, LoadJob::Kind::Batch);
    EXPECT_EQ(options.jobs[1].ids, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(options.jobs[2].kind, LoadJob::Kind::Single);
    EXPECT_EQ(options.jobs[2].ids, std::vector<std::string>{"x"});

    struct ModeCase {
        const char* text;
        LoadMode mode;
    };
    // Each name is parsed and then turned back with loadModeName(), so the two directions cannot
    // drift apart.
    for (const ModeCase& c : {ModeCase{"lock", LoadMode::Lock}, ModeCase{"latest", LoadMode::Latest},
                              ModeCase{"realtime", LoadMode::Realtime}, ModeCase{"preload", LoadMode::Preload}}) {
        SCOPED_TRACE(c.text);
        ParseResult parsed = OptionParser::parse({"--mode", c.text, "--load", "a"});
        ASSERT_EQ(parsed.action, ParseResult::Action::Run);
        EXPECT_EQ(parsed.options.mode, c.mode);
        EXPECT_STREQ(loadModeName(c.mode), c.text);
    }
    // The last of -v and -q counts.
    EXPECT_EQ(OptionParser::parse({"-q", "-v", "--load", "a"}).options.verbosity, Verbosity::Verbose);
}

// ---- The report texts ---------------------------------------------------------------------------

struct OutcomeCase {
    // Shown in the trace of a failing row.
    const char* name;
    ResourceOutcome outcome;
    // The expected lines in order: the result first, the path or older copy if there is one, the
    // status last.
    std::vector<std::string> lines;
};

// Builds an outcome from its flags, so a table row shows only what matters. hasError brings code
// 2001 and "HTTP 404"; hasModel brings version 3 and its path. The flags are independent:
// outcome(false, true, true, false, false, 2) is a failed load that still has an older copy.
ResourceOutcome outcome(bool ok, bool hasError, bool hasModel, bool fromLocal, bool downloaded, int status) {
    ResourceOutcome o;
    o.id = "skin";
    o.ok = ok;
    o.hasError = hasError;
    o.code = hasError ? 2001 : 0;
    o.errorText = hasError ? "HTTP 404" : "";
    o.hasModel = hasModel;
    o.version = hasModel ? 3 : 0;
    o.path = hasModel ? "/r/skin_3" : "";
    o.fromLocalCopy = fromLocal;
    o.downloaded = downloaded;
    o.status = status;
    return o;
}

TEST(HostReport, OutcomeLines) {
    // When an outcome is both from the local copy and downloaded, the local copy decides the
    // wording, since that is what answered the load. A failure without an error has no code to
    // print and gets a sentence of its own.
    const OutcomeCase cases[] = {
        {"downloaded", outcome(true, false, true, false, true, 0),
         {"skin: ok, version 3, downloaded", "  path: /r/skin_3", "  status: current (0)"}},
        {"from the local copy, even with a silent refresh's download", outcome(true, false, true, true, true, 0),
         {"skin: ok, version 3, answered from the local copy, no download", "  path: /r/skin_3",
          "  status: current (0)"}},
        {"prepared without a download (the file was already there)", outcome(true, false, true, false, false, 0),
         {"skin: ok, version 3, loaded", "  path: /r/skin_3", "  status: current (0)"}},
        {"failed", outcome(false, true, false, false, false, 1),
         {"skin: failed, code 2001: HTTP 404", "  status: not downloaded (1)"}},
        {"failed with an older copy kept", outcome(false, true, true, false, false, 2),
         {"skin: failed, code 2001: HTTP 404", "  older local copy: version 3, path /r/skin_3",
          "  status: outdated (2)"}},
        {"ended without error and without a copy", outcome(false, false, false, false, false, 5),
         {"skin: failed: the load ended without a local copy", "  status: nothing known (5)"}},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReportFormatter::outcomeLines(c.outcome), c.lines);
    }
}

TEST(HostReport, FixedTexts) {
    // Numbers on both sides of the known range 0 to 6 are listed too: they must give "unknown"
    // with the number kept.
    const std::pair<int, const char*> statuses[] = {
        {0, "current (0)"},         {1, "not downloaded (1)"}, {2, "outdated (2)"},
        {3, "rejected (3)"},        {4, "local file bad (4)"}, {5, "nothing known (5)"},
        {6, "local copy newer than the server's (6)"},         {7, "unknown (7)"},
        {-1, "unknown (-1)"},
    };
    for (const auto& status : statuses) EXPECT_EQ(ReportFormatter::statusText(status.first), status.second);

    EXPECT_EQ(ReportFormatter::unreachableLine("http://127.0.0.1:9/", "connection refused"),
              "cannot reach the configuration server at http://127.0.0.1:9/: connection refused");
    EXPECT_EQ(ReportFormatter::failureLine("gone", 2001, "text"), "gone: failed, code 2001: text");
    EXPECT_EQ(ReportFormatter::stoppedLine("skin"), "skin: stopped by Ctrl-C before it answered");
    // Only a count of 1 takes the singular "resource"; the next line has the plural.
    EXPECT_EQ(ReportFormatter::summaryLine(1, 0), "done: 1 resource ok, 0 failed");
    EXPECT_EQ(ReportFormatter::summaryLine(3, 2), "done: 3 resources ok, 2 failed");

    // The fields are id, whether the copy is valid, version, path and status. An invalid copy has
    // its version left out of the line.
    LocalCopy valid{"skin", true, 4, "/r/skin_4", 0};
    LocalCopy none{"font", false, 0, "", 1};
    EXPECT_EQ(ReportFormatter::beforeLine(valid), "  skin: valid local copy, version 4, status current (0)");
    EXPECT_EQ(ReportFormatter::beforeLine(none), "  font: no valid local copy, status not downloaded (1)");

    // A title is made of the kind of job, its ids joined by ", " and the name of the mode in
    // brackets.
    EXPECT_EQ(ReportFormatter::jobTitle({LoadJob::Kind::Single, {"skin"}}, LoadMode::Lock), "== load skin (lock) ==");
    EXPECT_EQ(ReportFormatter::jobTitle({LoadJob::Kind::Batch, {"a", "b"}}, LoadMode::Latest),
              "== batch a, b (latest) ==");
    EXPECT_EQ(ReportFormatter::jobTitle({LoadJob::Kind::Scene, {"-3"}}, LoadMode::Realtime),
              "== scene -3 (realtime) ==");
}

TEST(HostReport, PathsBelowTheWorkingFolderAreShownRelative) {
    // The folder must match up to a whole path component: "/w/repository/x" starts with the text
    // "/w/repo" but is not below it. A trailing slash on the folder changes nothing, the folder
    // itself becomes ".", and an empty folder leaves the path as it was.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"/w/repo/build/demo-run/res", "/w/repo"}, "build/demo-run/res"},
        {{"/w/repo/build/demo-run/res", "/w/repo/"}, "build/demo-run/res"},
        {{"/w/repo", "/w/repo"}, "."},
        {{"/w/repository/x", "/w/repo"}, "/w/repository/x"},  // not below it
        {{"/tmp/x", "/w/repo"}, "/tmp/x"},
        {{"/tmp/x", "/"}, "tmp/x"},
        {{"/tmp/x", ""}, "/tmp/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first.first) + " in " + c.first.second);
        EXPECT_EQ(ReportFormatter::relativeTo(c.first.first, c.first.second), c.second);
    }
}

// ---- The board and its drawers ------------------------------------------------------------------

TEST(HostProgressBoard, BarsOnlyRiseAndEndOnce) {
    // One board carries the whole test, so the row indexes below follow the order of adding: skin
    // 0, font 1, icons 2.
    ProgressBoard board;
    board.reset(false);
    board.addRow("skin");
    board.addRow("skin");  // no second row
    board.setProgress("skin", 0.4f);
    board.setProgress("skin", 0.2f);  // late progress does not move the bar back
    ASSERT_EQ(board.rows().size(), 1u);
    // The expected value is the float 0.4f widened to double, as the board received it; the double
    // 0.4 differs from it by more than EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(board.rows()[0].fraction, 0.4f);
    // The 1.0 every load reports before its end waits for the end: a failure keeps its bar.
    board.setProgress("skin", 1.0f);
    EXPECT_DOUBLE_EQ(board.rows()[0].fraction, 0.4f);
    // The failure leaves the bar at 0.4. The progress and the second end that follow must change
    // neither the state nor the fraction.
    board.finish("skin", false);
    board.setProgress("skin", 0.9f);
    board.finish("skin", true);  // the first end counts
    EXPECT_EQ(board.rows()[0].state, RowState::Failed);
    EXPECT_DOUBLE_EQ(board.rows()[0].fraction, 0.4f);

    board.addRow("font");
    board.finish("font", true);
    // A successful end fills the bar even though no progress was ever reported for this row.
    EXPECT_DOUBLE_EQ(board.rows()[1].fraction, 1.0);
    // A row a load never named is ended as it stands.
    board.addRow("icons");
    // The row is still running, and no success was reported for it, so it ends as Failed.
    board.finishRemaining();
    EXPECT_EQ(board.rows()[2].state, RowState::Failed);
}

TEST(HostProgressBoard, DownloadsFillTheirPartOfTheBar) {
    // A download covers the part of the bar from 0.5 to 0.8. Half of it gives 0.5 + 0.3 * 0.5 =
    // 0.65. A total of 0 means no share can be worked out and stays at 0.5, and 500 bytes of 100
    // are held at 0.8.
    EXPECT_DOUBLE_EQ(ProgressBoard::downloadFraction(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(ProgressBoard::downloadFraction(50, 100), 0.65);
    EXPECT_DOUBLE_EQ(ProgressBoard::downloadFraction(100, 100), 0.8);
    EXPECT_DOUBLE_EQ(ProgressBoard::downloadFraction(500, 100), 0.8);

    ProgressBoard board;
    // With false, a download for an id without a row adds none; with true, as further down, it
    // does.
    board.reset(false);
    board.addRow("skin");
    // The arguments are the id, the version, the bytes received and the total.
    board.downloadProgress("skin", 3, 50, 100);
    board.downloadProgress("other", 1, 1, 2);  // no row for it in a batch of named ids
    std::vector<BoardRow> rows = board.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0].fraction, 0.65);
    EXPECT_TRUE(board.sawDownload("skin", 3));
    // A download of another version (the background check of a lock-mode answer) is not this one.
    EXPECT_FALSE(board.sawDownload("skin", 2));
    // The download of "other" was remembered although it got no row: what was downloaded is kept
    // apart from what is drawn.
    EXPECT_TRUE(board.sawDownload("other", 1));
    EXPECT_FALSE(board.sawDownload("font", 1));

    // A scene learns its resources as they download; the header stays first.
    board.reset(true);
    // The reset also forgets the downloads seen, so an earlier job cannot make a later one look
    // downloaded.
    EXPECT_FALSE(board.sawDownload("skin", 3));
    board.downloadProgress("font", 1, 0, 0);
    // The header is set after the font row exists and must still come out first. Its empty key
    // tells it from the resource rows.
    board.setHeader("scene 7 0/1", 0.1);
    rows = board.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, "");
    EXPECT_EQ(rows[0].label, "scene 7 0/1");
    EXPECT_EQ(rows[1].key, "font");
    EXPECT_DOUBLE_EQ(rows[1].fraction, 0.5);
}

TEST(HostProgressBoard, RowTexts) {
    // Fractions above 1 are drawn as a full bar, so 7 gives the same four cells as 1.
    EXPECT_EQ(RowFormatter::bar(0, 4), "....");
    EXPECT_EQ(RowFormatter::bar(0.5, 4), "##..");
    EXPECT_EQ(RowFormatter::bar(1, 4), "####");
    EXPECT_EQ(RowFormatter::bar(7, 4), "####");
    // The label is padded to the given width, here "skin" to 6, and one space follows before the
    // bar. The bar has 24 cells, so 0.5 fills 12.
    EXPECT_EQ(RowFormatter::row({"skin", "skin", 0.5, RowState::Running}, 6),
              "  skin   [############............]  50%");
    EXPECT_EQ(RowFormatter::row({"skin", "skin", 1, RowState::Done}, 4), "  skin [########################] 100% done");
    // 0.29 * 100 is a hair below 29 in binary; the bar still says 29.
    EXPECT_EQ(RowFormatter::row({"skin", "skin", 0.29, RowState::Failed}, 4),
              "  skin [######..................]  29% failed");
    // A long label is cut, so the row does not wrap.
    const std::string longId(60, 'x');
    const std::vector<BoardRow> rows{{longId, longId, 0, RowState::Running}};
    EXPECT_EQ(RowFormatter::labelWidth(rows), RowFormatter::kMaxLabelWidth);
    // The two characters skipped are the indent; then come 32 of the 60 letters and the separating
    // space. So the label is cut at 32, with no mark to show it.
    EXPECT_EQ(RowFormatter::row(rows[0], RowFormatter::labelWidth(rows)).substr(2, 33), std::string(32, 'x') + " ");
}

TEST(HostProgressBoard, PlainLinesAtMostEveryTenth) {
    // The renderer remembers what it last printed for a row, so the order of the calls below
    // matters.
    PlainRenderer plain;
    // Draws a board of a single row and returns the text, which is empty when there is nothing new
    // to tell.
    auto draw = [&plain](double fraction, RowState state) {
        return plain.lines({{"skin", "skin", fraction, state}});
    };
    EXPECT_EQ(draw(0, RowState::Running), "  skin [........................]   0%\n");
    EXPECT_EQ(draw(0.05, RowState::Running), "");
    EXPECT_EQ(draw(0.09, RowState::Running), "");
    // 0.1 starts a new tenth and is printed, while 0.19 still belongs to it and is not. The step
    // to 0.35 passes over a tenth and gives one line, with nothing made up for the tenth in
    // between.
    EXPECT_NE(draw(0.1, RowState::Running), "");
    EXPECT_EQ(draw(0.19, RowState::Running), "");
    EXPECT_NE(draw(0.35, RowState::Running), "");
    // An end is always told, also within the same tenth.
    EXPECT_EQ(draw(0.35, RowState::Failed), "  skin [########................]  35% failed\n");
    // The end is told once; drawing the same ended row again prints nothing.
    EXPECT_EQ(draw(0.35, RowState::Failed), "");
    // Releasing makes the renderer forget the row, so the same state is printed again.
    plain.release();
    EXPECT_NE(draw(0.35, RowState::Failed), "");
}

TEST(HostProgressBoard, AnsiFramesRedrawInPlace) {
    AnsiRenderer ansi;
    // The labels have no capital A, which the search below relies on.
    const std::vector<BoardRow> rows{{"", "batch 0/2", 0, RowState::Running}, {"a", "a", 0.5, RowState::Running}};
    const std::string first = ansi.frame(rows);
    // rfind() with position 0 only matches at the start, so this is a test for a prefix: return to
    // the first column, then erase the line.
    EXPECT_EQ(first.rfind("\r\x1b[2K", 0), 0u);  // each line cleared first
    // The escape sequence that moves the cursor up ends in "A". The first frame has nothing above
    // it to go back over and must not contain one.
    EXPECT_EQ(first.find("A"), std::string::npos);
    const std::string second = ansi.frame(rows);
    EXPECT_EQ(second.rfind("\x1b[2A", 0), 0u);  // back over the two rows drawn before
    // After a release the rows drawn before are left alone: the next frame starts where the cursor
    // stands and does not go back up.
    ansi.release();
    EXPECT_EQ(ansi.frame(rows).find("\x1b[2A"), std::string::npos);
}

// ---- Server URLs and the probe ------------------------------------------------------------------

struct UrlCase {
    // The text to parse, which is also the trace of its row.
    const char* url;
    // For a false row the remaining fields are not looked at.
    bool valid;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
};

TEST(HostServerUrl, Parse) {
    // A missing port becomes 80 for http and 443 for https. Slashes at the end of the path are
    // dropped, so "/tovi//" becomes "/tovi" and a lone "/" becomes empty, which lets callers
    // append "/..." without doubling it. The brackets of an IPv6 host are removed as well.
    const UrlCase cases[] = {
        {"http://127.0.0.1:8000", true, "http", "127.0.0.1", 8000, ""},
        {"http://127.0.0.1:9/", true, "http", "127.0.0.1", 9, ""},
        {"https://cfg.example/tovi//", true, "https", "cfg.example", 443, "/tovi"},
        {"http://h/a/b", true, "http", "h", 80, "/a/b"},
        {"http://[::1]:8080/x", true, "http", "::1", 8080, "/x"},
        {"HTTP://h", false, "", "", 0, ""},
        {"http://", false, "", "", 0, ""},
        {"http://:80", false, "", "", 0, ""},
        {"http://h:", false, "", "", 0, ""},
        {"http://h:0", false, "", "", 0, ""},
        {"http://h:65536", false, "", "", 0, ""},
        {"http://h:80x", false, "", "", 0, ""},
        {"http://user@h", false, "", "", 0, ""},
        {"http://h/a?b", false, "", "", 0, ""},
        {"http://h/a#b", false, "", "", 0, ""},
        {"http://h/a b", false, "", "", 0, ""},
        {"http://h\x01", false, "", "", 0, ""},
        {"http://[::1", false, "", "", 0, ""},
        {"http://[g::1]", false, "", "", 0, ""},
        {"http://h*st", false, "", "", 0, ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        ServerUrl url;
        // A marker to show that a failed parse leaves the caller's object as it was.
        url.host = "untouched";
        ASSERT_EQ(ServerUrl::parse(c.url, &url), c.valid);
        if (!c.valid) {
            EXPECT_EQ(url.host, "untouched");
            continue;
        }
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
    }
}

TEST(HostServerUrl, TreePathAsTheClientAsksForIt) {
    ServerUrl base;
    ASSERT_TRUE(ServerUrl::parse("http://h/cfg/", &base));
    // The base path comes first, then app id, target and environment as one segment each. The base
    // was given as "/cfg/", and no double slash results.
    EXPECT_EQ(ConfigServerProbe::treePath(base, "demo", "app", "online"), "/cfg/demo/app/online/all.json");
    // The environment "1" is written as "test" in the path, while "online" above goes in as it is.
    EXPECT_EQ(ConfigServerProbe::treePath(base, "shop", "app", "1"), "/cfg/shop/app/test/all.json");
    // A slash inside a segment becomes %2F, so an app id cannot add a folder level. A segment of
    // dots is encoded too, because a bare ".." would be taken as a step up.
    EXPECT_EQ(ConfigServerProbe::treePath(base, "a b/c", "app", ".."), "/cfg/a%20b%2Fc/app/%2E%2E/all.json");
    // Dots within a longer segment stay as they are; only a segment that is "." or ".." has them
    // encoded.
    EXPECT_EQ(ConfigServerProbe::encodeSegment("A-z0_9.~"), "A-z0_9.~");
    // Encoding goes byte by byte, so one character of two UTF-8 bytes becomes two escapes.
    EXPECT_EQ(ConfigServerProbe::encodeSegment("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(ConfigServerProbe::encodeSegment("."), "%2E");
}

TEST(HostServerUrl, ScenePath) {
    ServerUrl base;
    ASSERT_TRUE(ServerUrl::parse("http://h/cfg/", &base));
    EXPECT_EQ(ConfigServerProbe::scenePath(base, "demo", "common", "online", "42"),
              "/cfg/demo/common/online/scenes/42.json");
    // Scene ids may be negative, and the minus sign needs no encoding.
    EXPECT_EQ(ConfigServerProbe::scenePath(base, "demo", "app", "1", "-3"), "/cfg/demo/app/test/scenes/-3.json");
}

TEST(HostServerProbe, AnswersAndRefusals) {
    tovi::test::TestHttpServer server;
    server.server().Get("/cfg/demo/app/online/all.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"entries\":[]}", "application/json");
    });
    ASSERT_TRUE(server.start());
    ServerUrl base;
    // server.url() gives the address with the port the server runs on, so it is asked for after
    // start().
    ASSERT_TRUE(ServerUrl::parse(server.url("/cfg"), &base));

    ProbeResult found = ConfigServerProbe::probe(base, ConfigServerProbe::treePath(base, "demo", "app", "online"));
    EXPECT_EQ(found.outcome, ProbeResult::Outcome::Answered);
    EXPECT_EQ(found.httpStatus, 200);
    EXPECT_EQ(found.body, "");  // not asked for
    // Any HTTP status counts as an answer. A 404 shows that the server was reached, and
    // Unreachable is kept for when no usable answer came.
    ProbeResult missing = ConfigServerProbe::probe(base, ConfigServerProbe::treePath(base, "other", "app", "online"));
    EXPECT_EQ(missing.outcome, ProbeResult::Outcome::Answered);
    EXPECT_EQ(missing.httpStatus, 404);

    // An https server is talked to in TLS: a plain one answers no handshake.
    ServerUrl tls;
    ASSERT_TRUE(ServerUrl::parse("https://127.0.0.1:" + std::to_string(server.port()), &tls));
    ProbeResult plain = ConfigServerProbe::probe(tls, "/all.json");
    EXPECT_EQ(plain.outcome, ProbeResult::Outcome::Unreachable);
    // Only the prefix is compared; the rest is the text of the failed handshake, which is not
    // fixed here and is printed if the check fails.
    EXPECT_EQ(plain.problem.rfind("tls: ", 0), 0u) << plain.problem;

    // Holds its port bound without listening until the end of the test, so the connection is
    // refused and no other program can answer there.
    RefusingPort refusing;
    ServerUrl closed;
    ASSERT_TRUE(ServerUrl::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/", &closed));
    ProbeResult refused = ConfigServerProbe::probe(closed, "/all.json");
    EXPECT_EQ(refused.outcome, ProbeResult::Outcome::Unreachable);
    EXPECT_EQ(refused.problem, "connection refused");
}

TEST(HostServerProbe, ReadsBodiesOfEveryFraming) {
    // The keys are out of alphabetical order on purpose of the check below, and one value is an
    // object while the other is a string.
    const std::string text = "{\"entries\":[{\"key\":\"b\",\"value\":{}},{\"key\":\"a\",\"value\":\"{}\"}]}";
    tovi::test::TestHttpServer server;
    // The handlers capture the text by reference. It is declared before the server and so outlives
    // it.
    server.server().Get("/length.json", [&text](const httplib::Request&, httplib::Response& response) {
        response.set_content(text, "application/json");
    });
    // A content provider without a length goes out chunked, in pieces.
    server.server().Get("/chunked.json", [&text](const httplib::Request&, httplib::Response& response) {
        // Called again and again with the offset reached so far. Each call sends at most 7 bytes,
        // so keys and values are split across chunks and have to be put together again; done()
        // ends the body.
        response.set_chunked_content_provider("application/json", [&text](size_t offset, httplib::DataSink& sink) {
            if (offset < text.size()) {
                sink.write(text.data() + offset, std::min<size_t>(7, text.size() - offset));
            } else {
                sink.done();
            }
            return true;
        });
    });
    ASSERT_TRUE(server.start());
    ServerUrl base;
    ASSERT_TRUE(ServerUrl::parse(server.url(""), &base));
    for (const char* path : {"/length.json", "/chunked.json"}) {
        SCOPED_TRACE(path);
        // The last argument asks for the body, which is left empty without it.
        ProbeResult result = ConfigServerProbe::probe(base, path, true);
        ASSERT_EQ(result.outcome, ProbeResult::Outcome::Answered) << result.problem;
        EXPECT_EQ(result.httpStatus, 200);
        EXPECT_EQ(result.body, text);
        // The keys come in the order of the document, "b" before "a", and are not sorted.
        EXPECT_EQ(ConfigServerProbe::sceneKeys(result.body), (std::vector<std::string>{"b", "a"}));
    }
}

TEST(HostServerProbe, SceneKeys) {
    // An entry without a key or with an empty one is skipped and the others are kept. Text that is
    // not JSON, or has no array under "entries", gives an empty list instead of an error.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {R"({"entries":[{"key":"z","value":{}},{"key":"a","value":{}},{"key":"m","value":{}}]})", {"z", "a", "m"}},
        {R"({"entries":[]})", {}},
        {R"({"entries":[{"key":"","value":{}},{"key":"a","value":{}}]})", {"a"}},
        {R"({"entries":[{"value":{}}]})", {}},
        {R"({"entries":{}})", {}},
        {R"([])", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(ConfigServerProbe::sceneKeys(c.first), c.second);
    }
}

struct LocationCase {
    const char* name;
    // Where the answer with the Location came from; relative locations are resolved against it.
    ProbeTarget from;
    std::string location;
    // When false, the location must be refused and `next` is not compared.
    bool followed;
    ProbeTarget next;
};

TEST(HostServerProbe, ResolvesLocationsAsTheClientDoes) {
    // The base has a query so that the rows can show what becomes of it: a new path drops "x=1",
    // and "?y=2" replaces it while the path stays.
    const ProbeTarget from{false, "h", 8000, "/cfg/demo/app/online/all.json?x=1"};
    const ProbeTarget secure{true, "h", 443, "/a/b"};
    // For "../v2/all.json" the last segment of the base goes first, leaving
    // "/cfg/demo/app/online/"; ".." then removes "online", which gives
    // "/cfg/demo/app/v2/all.json". Steps above the root are ignored, so "/../../x" is "/x". A
    // location that names another server without a port takes the default of its scheme and not
    // the port 8000 of the base.
    const LocationCase cases[] = {
        {"absolute path", from, "/moved/all.json", true, {false, "h", 8000, "/moved/all.json"}},
        {"relative path", from, "../v2/all.json", true, {false, "h", 8000, "/cfg/demo/app/v2/all.json"}},
        {"query only", from, "?y=2", true, {false, "h", 8000, "/cfg/demo/app/online/all.json?y=2"}},
        {"absolute URL", from, "https://cdn.example:8443/t/all.json?q", true, {true, "cdn.example", 8443, "/t/all.json?q"}},
        {"scheme in capitals", from, "HTTP://other/x", true, {false, "other", 80, "/x"}},
        {"network path keeps the scheme", secure, "//other/x", true, {true, "other", 443, "/x"}},
        {"no path", from, "http://other", true, {false, "other", 80, "/"}},
        {"IPv6", from, "http://[::1]:9/x", true, {false, "::1", 9, "/x"}},
        {"dot segments", from, "/a/./b/../c/", true, {false, "h", 8000, "/a/c/"}},
        {"above the root", from, "/../../x", true, {false, "h", 8000, "/x"}},
        {"fragment dropped", from, "/x#frag", true, {false, "h", 8000, "/x"}},
        {"another scheme", from, "ftp://h/x", false, {}},
        {"no server", from, "http:x", false, {}},
        {"user information", from, "http://u@h/x", false, {}},
        {"bad port", from, "http://h:0/x", false, {}},
        {"a blank", from, "/a b", false, {}},
    };
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeTarget next;
        ASSERT_EQ(ConfigServerProbe::resolveLocation(c.from, c.location, &next), c.followed);
        // Nothing is expected of `next` after a refusal, so the row ends here.
        if (!c.followed) continue;
        EXPECT_EQ(next.secure, c.next.secure);
        EXPECT_EQ(next.host, c.next.host);
        EXPECT_EQ(next.port, c.next.port);
        EXPECT_EQ(next.target, c.next.target);
    }
}

struct RedirectCase {
    const char* name;
    std::string path;
    ProbeResult::Outcome outcome;
    // The status of the last answer, or 0 when the outcome is Unreachable.
    int status;
    // Counts the redirects that were followed; one that is refused is not counted.
    int redirects;
    std::string problem;
};

TEST(HostServerProbe, FollowsRedirectsAsTheClientDoes) {
    tovi::test::TestHttpServer server;
    server.server().Get("/cfg/all.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"entries\":[]}", "application/json");
    });
    // /status/<code>/<path>: answers <code> with a Location of /<path>.
    server.server().Get(R"(/status/(\d+)/(.*))", [](const httplib::Request& request, httplib::Response& response) {
        // The first number in the path is the status and the rest becomes the Location, so
        // redirects can be chained in a path. "/status/301/status/308/cfg/all.json" leads to
        // "/status/308/cfg/all.json" and from there to "/cfg/all.json", two redirects in all.
        response.status = std::stoi(request.matches[1].str());
        response.set_header("Location", "/" + request.matches[2].str());
    });
    server.server().Get("/relative/all.json", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        // Resolved against "/relative/all.json", this leads to "/cfg/all.json", the file served
        // above.
        response.set_header("Location", "../cfg/all.json");
    });
    server.server().Get("/no-location", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
    });
    server.server().Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        response.status = 307;
        // Points at itself, so only the limit on redirects can end the request.
        response.set_header("Location", "/loop");
    });
    server.server().Get("/ftp", [](const httplib::Request&, httplib::Response& response) {
        response.status = 301;
        response.set_header("Location", "ftp://127.0.0.1/x");
    });
    ASSERT_TRUE(server.start());
    ServerUrl base;
    ASSERT_TRUE(ServerUrl::parse(server.url(""), &base));

    using Outcome = ProbeResult::Outcome;
    // A 304 is returned as it is even though this server sends a Location with it, and so is a 302
    // without a Location. The loop ends after 20 redirects followed; the one to ftp is refused at
    // once and leaves the count at 0.
    const RedirectCase cases[] = {
        {"301", "/status/301/cfg/all.json", Outcome::Answered, 200, 1, ""},
        {"302", "/status/302/cfg/all.json", Outcome::Answered, 200, 1, ""},
        {"303", "/status/303/cfg/all.json", Outcome::Answered, 200, 1, ""},
        {"307", "/status/307/cfg/all.json", Outcome::Answered, 200, 1, ""},
        {"308", "/status/308/cfg/all.json", Outcome::Answered, 200, 1, ""},
        {"two in a row", "/status/301/status/308/cfg/all.json", Outcome::Answered, 200, 2, ""},
        {"relative", "/relative/all.json", Outcome::Answered, 200, 1, ""},
        {"to a missing file", "/status/302/nothing.json", Outcome::Answered, 404, 1, ""},
        {"304 is no redirect", "/status/304/cfg/all.json", Outcome::Answered, 304, 0, ""},
        {"without a Location", "/no-location", Outcome::Answered, 302, 0, ""},
        {"a loop", "/loop", Outcome::Unreachable, 0, 20, "more than 20 redirects"},
        {"another scheme", "/ftp", Outcome::Unreachable, 0, 0,
         "a redirect to ftp://127.0.0.1/x that cannot be followed"},
    };
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeResult result = ConfigServerProbe::probe(base, c.path, true);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.httpStatus, c.status);
        EXPECT_EQ(result.redirects, c.redirects);
        EXPECT_EQ(result.problem, c.problem);
        // Only the final answer with status 200 comes from the handler that sends this body, so it
        // shows that the body belongs to the end of the chain and not to a redirect.
        if (c.status == 200) {
            EXPECT_EQ(result.body, "{\"entries\":[]}");
        }
    }
}

// The test's own root is the only trusted one: OpenSSL's default paths honour SSL_CERT_FILE.
class HostServerProbeTls : public ::testing::Test {
protected:
    // The certificates have to be made first, because the variable is set to the path of the root
    // among them. An ASSERT that fails in SetUp() keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(tovi::test::makeTestCertificates(certs_.path(), &certificates_)) << "openssl command failed";
        certFile_ = std::make_unique<tovi::test::ScopedEnvironmentVariable>("SSL_CERT_FILE", certificates_.root);
    }
    // Registers the handlers both on one place for each server a case starts: the answer itself
    // and a redirect that leaves TLS.
    static void serve(tovi::test::TestHttpServer& server, int plainPort) {
        server.server().Get("/all.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{\"entries\":[]}", "application/json");
        });
        // The port is captured by value, since the handler is called after this function has
        // returned.
        server.server().Get("/to-plain", [plainPort](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "http://127.0.0.1:" + std::to_string(plainPort) + "/all.json");
        });
    }

    // Members are destroyed in reverse order, so the environment variable object goes before the
    // folder that holds the root it points to.
    tovi::test::TempDir certs_;
    tovi::test::TestCertificates certificates_;
    // A pointer, because the object can only be made in SetUp(), once the path of the root is
    // known.
    std::unique_ptr<tovi::test::ScopedEnvironmentVariable> certFile_;
};

struct TlsCase {
    const char* name;
    // Used as the host of the URL, and so as the name the certificate has to match.
    const char* host;
    // What the server of this case presents, together with the key below.
    std::string certificate;
    std::string key;
    std::string path;
    ProbeResult::Outcome outcome;
    int status;
    std::string problem;
};

TEST_F(HostServerProbeTls, VerifiesAsTheClientDoes) {
    // The target of the redirect really exists and would answer 200. The redirected case can
    // therefore only fail because the step from https to http is refused.
    tovi::test::TestHttpServer plain;
    plain.server().Get("/all.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    ASSERT_TRUE(plain.start());
    using Outcome = ProbeResult::Outcome;
    // The same certificate is accepted for the address and for the name "localhost", so the
    // mismatch row fails through its own certificate and not through the way the server is
    // addressed.
    const TlsCase cases[] = {
        {"trusted, by address", "127.0.0.1", certificates_.serverCert, certificates_.serverKey, "/all.json",
         Outcome::Answered, 200, ""},
        {"trusted, by name", "localhost", certificates_.serverCert, certificates_.serverKey, "/all.json",
         Outcome::Answered, 200, ""},
        {"another name", "localhost", certificates_.wrongNameCert, certificates_.wrongNameKey, "/all.json",
         Outcome::Unreachable, 0, "tls: hostname mismatch"},
        {"an unknown root", "127.0.0.1", certificates_.untrustedCert, certificates_.untrustedKey, "/all.json",
         Outcome::Unreachable, 0, "tls: self-signed certificate"},
        {"redirected to plain http", "127.0.0.1", certificates_.serverCert, certificates_.serverKey, "/to-plain",
         Outcome::Unreachable, 0, "a redirect from https to http, which is not followed"},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is given when the server is made, so each case needs a server of its
        // own.
        tovi::test::TestHttpServer server(c.certificate, c.key);
        ASSERT_TRUE(server.valid());
        // The handlers are registered before the server starts to take requests.
        serve(server, plain.port());
        ASSERT_TRUE(server.start());
        ServerUrl base;
        ASSERT_TRUE(ServerUrl::parse("https://" + std::string(c.host) + ":" + std::to_string(server.port()), &base));
        ProbeResult result = ConfigServerProbe::probe(base, c.path, true);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.httpStatus, c.status);
        EXPECT_EQ(result.problem, c.problem);
        if (c.status == 200) {
            EXPECT_EQ(result.body, "{\"entries\":[]}");
        }
    }
}

// ---- The storage roots and the endpoint file -----------------------------------------------------

struct RootCase {
    const char* name;
    // The path to check. It need not exist: the check makes missing folders.
    std::string root;
    std::string problem;  // "" when usable
};

TEST(HostStorageRoots, UsableOrOneReason) {
    tovi::test::TempDir dir;
    tovi::test::writeFileMakingFolders(dir.file("file"), "x");
    // Declared after the temporary folder and so destroyed before it, which makes the locked
    // folder writable again before its parent goes.
    tovi::test::ReadOnlyFolder locked(dir.file("locked"));
    // Without a folder that really refuses writes, the last two rows would prove nothing, so the
    // test stops here.
    ASSERT_TRUE(locked.ready()) << "no folder that cannot be written to";
    // Below a regular file the message names the file that is in the way and not the folder asked
    // for. Where a folder cannot be made, it names the whole path asked for. The reason is taken
    // from the locked folder, since it depends on how the folder was locked.
    const RootCase cases[] = {
        {"existing folder", dir.path(), ""},
        {"made with its parents", dir.file("new/a/b"), ""},
        {"a regular file", dir.file("file"), dir.file("file") + " is not a folder"},
        {"below a regular file", dir.file("file/res"), dir.file("file") + " is not a folder"},
        {"a folder that cannot be written to", locked.path(),
         "cannot write in " + locked.path() + ": " + locked.reason()},
        {"below a folder that cannot be written to", locked.path() + "/kv",
         "cannot make " + locked.path() + "/kv: " + locked.reason()},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StorageRoots::problem(c.root), c.problem);
    }
    // The check is more than a question: it has made the folder and both of its missing parents.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("new/a/b")));
    // The probe file is gone again.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("new/a/b")));
}

TEST(HostEndpointFile, ManyWritersAtOnceOnAFreshRoot) {
    // Every writer replaces the file whole; none fails because another renamed its temporary away.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // A new folder each round, so the writers also race to make the missing folders and not
        // only to replace the file.
        tovi::test::TempDir dir;
        const std::string kvRoot = dir.file("kv");
        constexpr int kWriters = 8;
        // Both vectors get their full size before the threads start and each thread touches only
        // its own element, so no lock is needed.
        std::vector<std::string> problems(kWriters);
        std::vector<int> written(kWriters, 0);
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run. The rest may be captured by reference, as all threads are joined before
            // it goes out of scope.
            writers.emplace_back([&, i] {
                for (int n = 0; n < 10; ++n) {
                    if (EndpointFile::write(kvRoot, "http://127.0.0.1:" + std::to_string(8000 + i), &problems[i])) {
                        ++written[i];
                    }
                }
            });
        }
        // The counts and problems are read only after all writers have ended.
        for (std::thread& writer : writers) writer.join();
        for (int i = 0; i < kWriters; ++i) {
            EXPECT_EQ(written[i], 10) << problems[i];
        }
        const std::string base = EndpointFile::read(kvRoot);
        // Any writer may have been the last, so only the common start is compared. A file mixed
        // from two writes or cut short could fail here.
        EXPECT_EQ(base.rfind("http://127.0.0.1:80", 0), 0u) << base;
        // Only the file itself is left: every temporary was renamed or removed.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("kv/dalva"))) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"endpoint.json"});
        // Only the permission bits are compared: the owner has all of them, and group and others
        // have none (mode 0700).
        EXPECT_EQ(std::filesystem::status(dir.file("kv/dalva")).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
}

// ---- Save paths ---------------------------------------------------------------------------------

struct SavePathCase {
    const char* path;
    const char* id;  // "" for a path of another shape
    // Compared only when an id is expected.
    int64_t version;
};

TEST(HostSavePath, ResourceIdAndVersion) {
    // The name is split at its last underscore and its last dot: "my_skin_12.resc" is id "my_skin"
    // with version 12, and "a.b_1.txt" is "a.b" with version 1. The dot is required but may have
    // nothing behind it, as in "notice_1.", and the id must not be empty.
    const SavePathCase cases[] = {
        {"/r/tovi/demo/app/online/skin_3.zip", "skin", 3},
        {"/r/tovi/demo/app/online/my_skin_12.resc", "my_skin", 12},
        {"/r/tovi/demo/app/online/notice_1.", "notice", 1},
        {"/r/tovi/demo/app/online/neg_-2.zip", "neg", -2},
        {"/r/a.b_1.txt", "a.b", 1},
        {"skin_1.zip", "skin", 1},
        {"/r/skin_2147483647.zip", "skin", 2147483647},
        {"/r/skin_1", "", 0},     // no extension dot
        {"/r/skin.zip", "", 0},   // no version
        {"/r/skin_x.zip", "", 0},
        {"/r/skin_.zip", "", 0},
        {"/r/_1.zip", "", 0},
        {"/r/skin_-.zip", "", 0},
        {"/r/skin_99999999999999999999.zip", "", 0},  // beyond 64 bits
    };
    for (const SavePathCase& c : cases) {
        SCOPED_TRACE(c.path);
        // For a path of another shape the result is an empty id and not an error.
        EXPECT_EQ(resourceIdFromSavePath(c.path), c.id);
        SavePathName name;
        // The two functions must agree: parsing succeeds exactly for the rows where an id is
        // expected.
        EXPECT_EQ(parseSavePath(c.path, &name), std::string(c.id) != "");
        if (std::string(c.id) != "") {
            EXPECT_EQ(name.id, c.id);
            EXPECT_EQ(name.version, c.version);
        }
    }
}

}  // namespace
