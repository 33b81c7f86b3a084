// The example host's parts that need no library running: the command line, the report texts, the
// progress board and its two drawers, the server URL and the probe, the save-path reading.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigServerProbe.h"
#include "HostOptions.h"
#include "HostReport.h"
#include "ProgressBoard.h"
#include "SavePath.h"
#include "examples/host/HostTestSupport.h"
#include "support/TestHttpServer.h"

namespace {

using namespace tovi::host;
using tovi::test::RefusingPort;

// ---- The command line ---------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    ParseResult::Action action;
    std::string message;  // for Error: the whole line
};

TEST(HostOptions, ProblemsAndActions) {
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
        ParseResult result = OptionParser::parse(c.args);
        EXPECT_EQ(result.action, c.action);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(HostOptions, ValuesDefaultsAndJobOrder) {
    ParseResult defaults = OptionParser::parse({"--load", "skin"});
    ASSERT_EQ(defaults.action, ParseResult::Action::Run);
    EXPECT_EQ(defaults.options.server, "");
    EXPECT_EQ(defaults.options.resRoot, "./tovi-demo/res");
    EXPECT_EQ(defaults.options.kvRoot, "./tovi-demo/kv");
    EXPECT_EQ(defaults.options.logFile, "./tovi-demo/host.log");
    EXPECT_EQ(defaults.options.appId, "demo");
    EXPECT_EQ(defaults.options.env, "online");
    EXPECT_EQ(defaults.options.mode, LoadMode::Lock);
    EXPECT_EQ(defaults.options.verbosity, Verbosity::Normal);

    ParseResult result = OptionParser::parse({"--server=https://cfg.example/tovi", "--res-root", "/r", "--kv-root=/k",
                                              "--log", "/l.log", "--app-id", "shop", "--env=test", "--scene", "42",
                                              "--batch", "b,a,b,c", "--load", "x", "--mode", "preload", "-q"});
    ASSERT_EQ(result.action, ParseResult::Action::Run) << result.message;
    const HostOptions& options = result.options;
    EXPECT_EQ(options.server, "https://cfg.example/tovi");
    EXPECT_EQ(options.resRoot, "/r");
    EXPECT_EQ(options.kvRoot, "/k");
    EXPECT_EQ(options.logFile, "/l.log");
    EXPECT_EQ(options.appId, "shop");
    EXPECT_EQ(options.env, "test");
    EXPECT_EQ(options.mode, LoadMode::Preload);
    EXPECT_EQ(options.verbosity, Verbosity::Quiet);
    // In command-line order; a batch keeps the first of each id.
    ASSERT_EQ(options.jobs.size(), 3u);
    EXPECT_EQ(options.jobs[0].kind, LoadJob::Kind::Scene);
    EXPECT_EQ(options.jobs[0].ids, std::vector<std::string>{"42"});
    EXPECT_EQ(options.jobs[1].kind, LoadJob::Kind::Batch);
    EXPECT_EQ(options.jobs[1].ids, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(options.jobs[2].kind, LoadJob::Kind::Single);
    EXPECT_EQ(options.jobs[2].ids, std::vector<std::string>{"x"});

    struct ModeCase {
        const char* text;
        LoadMode mode;
    };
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
    const char* name;
    ResourceOutcome outcome;
    std::vector<std::string> lines;
};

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
    EXPECT_EQ(ReportFormatter::summaryLine(1, 0), "done: 1 resource ok, 0 failed");
    EXPECT_EQ(ReportFormatter::summaryLine(3, 2), "done: 3 resources ok, 2 failed");

    LocalCopy valid{"skin", true, 4, "/r/skin_4", 0};
    LocalCopy none{"font", false, 0, "", 1};
    EXPECT_EQ(ReportFormatter::beforeLine(valid), "  skin: valid local copy, version 4, status current (0)");
    EXPECT_EQ(ReportFormatter::beforeLine(none), "  font: no valid local copy, status not downloaded (1)");

    EXPECT_EQ(ReportFormatter::jobTitle({LoadJob::Kind::Single, {"skin"}}, LoadMode::Lock), "== load skin (lock) ==");
    EXPECT_EQ(ReportFormatter::jobTitle({LoadJob::Kind::Batch, {"a", "b"}}, LoadMode::Latest),
              "== batch a, b (latest) ==");
    EXPECT_EQ(ReportFormatter::jobTitle({LoadJob::Kind::Scene, {"-3"}}, LoadMode::Realtime),
              "== scene -3 (realtime) ==");
}

// ---- The board and its drawers ------------------------------------------------------------------

TEST(HostProgressBoard, BarsOnlyRiseAndEndOnce) {
    ProgressBoard board;
    board.reset(false);
    board.addRow("skin");
    board.addRow("skin");  // no second row
    board.setProgress("skin", 0.4f);
    board.setProgress("skin", 0.2f);  // late progress does not move the bar back
    ASSERT_EQ(board.rows().size(), 1u);
    EXPECT_DOUBLE_EQ(board.rows()[0].fraction, 0.4f);
    // The 1.0 every load reports before its end waits for the end: a failure keeps its bar.
    board.setProgress("skin", 1.0f);
    EXPECT_DOUBLE_EQ(board.rows()[0].fraction, 0.4f);
    board.finish("skin", false);
    board.setProgress("skin", 0.9f);
    board.finish("skin", true);  // the first end counts
    EXPECT_EQ(board.rows()[0].state, RowState::Failed);
    EXPECT_DOUBLE_EQ(board.rows()[0].fraction, 0.4f);

    board.addRow("font");
    board.finish("font", true);
    EXPECT_DOUBLE_EQ(board.rows()[1].fraction, 1.0);
    // A row a load never named is ended as it stands.
    board.addRow("icons");
    board.finishRemaining();
    EXPECT_EQ(board.rows()[2].state, RowState::Failed);
}

TEST(HostProgressBoard, DownloadsFillTheirPartOfTheBar) {
    EXPECT_DOUBLE_EQ(ProgressBoard::downloadFraction(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(ProgressBoard::downloadFraction(50, 100), 0.65);
    EXPECT_DOUBLE_EQ(ProgressBoard::downloadFraction(100, 100), 0.8);
    EXPECT_DOUBLE_EQ(ProgressBoard::downloadFraction(500, 100), 0.8);

    ProgressBoard board;
    board.reset(false);
    board.addRow("skin");
    board.downloadProgress("skin", 50, 100);
    board.downloadProgress("other", 1, 2);  // no row for it in a batch of named ids
    std::vector<BoardRow> rows = board.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0].fraction, 0.65);
    EXPECT_TRUE(board.sawDownload("skin"));
    EXPECT_TRUE(board.sawDownload("other"));
    EXPECT_FALSE(board.sawDownload("font"));

    // A scene learns its resources as they download; the header stays first.
    board.reset(true);
    EXPECT_FALSE(board.sawDownload("skin"));
    board.downloadProgress("font", 0, 0);
    board.setHeader("scene 7 0/1", 0.1);
    rows = board.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, "");
    EXPECT_EQ(rows[0].label, "scene 7 0/1");
    EXPECT_EQ(rows[1].key, "font");
    EXPECT_DOUBLE_EQ(rows[1].fraction, 0.5);
}

TEST(HostProgressBoard, RowTexts) {
    EXPECT_EQ(RowFormatter::bar(0, 4), "....");
    EXPECT_EQ(RowFormatter::bar(0.5, 4), "##..");
    EXPECT_EQ(RowFormatter::bar(1, 4), "####");
    EXPECT_EQ(RowFormatter::bar(7, 4), "####");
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
    EXPECT_EQ(RowFormatter::row(rows[0], RowFormatter::labelWidth(rows)).substr(2, 33), std::string(32, 'x') + " ");
}

TEST(HostProgressBoard, PlainLinesAtMostEveryTenth) {
    PlainRenderer plain;
    auto draw = [&plain](double fraction, RowState state) {
        return plain.lines({{"skin", "skin", fraction, state}});
    };
    EXPECT_EQ(draw(0, RowState::Running), "  skin [........................]   0%\n");
    EXPECT_EQ(draw(0.05, RowState::Running), "");
    EXPECT_EQ(draw(0.09, RowState::Running), "");
    EXPECT_NE(draw(0.1, RowState::Running), "");
    EXPECT_EQ(draw(0.19, RowState::Running), "");
    EXPECT_NE(draw(0.35, RowState::Running), "");
    // An end is always told, also within the same tenth.
    EXPECT_EQ(draw(0.35, RowState::Failed), "  skin [########................]  35% failed\n");
    EXPECT_EQ(draw(0.35, RowState::Failed), "");
    plain.release();
    EXPECT_NE(draw(0.35, RowState::Failed), "");
}

TEST(HostProgressBoard, AnsiFramesRedrawInPlace) {
    AnsiRenderer ansi;
    const std::vector<BoardRow> rows{{"", "batch 0/2", 0, RowState::Running}, {"a", "a", 0.5, RowState::Running}};
    const std::string first = ansi.frame(rows);
    EXPECT_EQ(first.rfind("\r\x1b[2K", 0), 0u);  // each line cleared first
    EXPECT_EQ(first.find("A"), std::string::npos);
    const std::string second = ansi.frame(rows);
    EXPECT_EQ(second.rfind("\x1b[2A", 0), 0u);  // back over the two rows drawn before
    ansi.release();
    EXPECT_EQ(ansi.frame(rows).find("\x1b[2A"), std::string::npos);
}

// ---- Server URLs and the probe ------------------------------------------------------------------

struct UrlCase {
    const char* url;
    bool valid;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
};

TEST(HostServerUrl, Parse) {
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
    EXPECT_EQ(ConfigServerProbe::treePath(base, "demo", "app", "online"), "/cfg/demo/app/online/all.json");
    EXPECT_EQ(ConfigServerProbe::treePath(base, "shop", "app", "1"), "/cfg/shop/app/test/all.json");
    EXPECT_EQ(ConfigServerProbe::treePath(base, "a b/c", "app", ".."), "/cfg/a%20b%2Fc/app/%2E%2E/all.json");
    EXPECT_EQ(ConfigServerProbe::encodeSegment("A-z0_9.~"), "A-z0_9.~");
    EXPECT_EQ(ConfigServerProbe::encodeSegment("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(ConfigServerProbe::encodeSegment("."), "%2E");
}

TEST(HostServerProbe, AnswersRefusalsAndTls) {
    tovi::test::TestHttpServer server;
    server.server().Get("/cfg/demo/app/online/all.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"entries\":[]}", "application/json");
    });
    ASSERT_TRUE(server.start());
    ServerUrl base;
    ASSERT_TRUE(ServerUrl::parse(server.url("/cfg"), &base));

    ProbeResult found = ConfigServerProbe::probe(base, ConfigServerProbe::treePath(base, "demo", "app", "online"));
    EXPECT_EQ(found.outcome, ProbeResult::Outcome::Answered);
    EXPECT_EQ(found.httpStatus, 200);
    ProbeResult missing = ConfigServerProbe::probe(base, ConfigServerProbe::treePath(base, "other", "app", "online"));
    EXPECT_EQ(missing.outcome, ProbeResult::Outcome::Answered);
    EXPECT_EQ(missing.httpStatus, 404);

    // An https server is only connected to: here a plain one stands in for it.
    ServerUrl tls;
    ASSERT_TRUE(ServerUrl::parse("https://127.0.0.1:" + std::to_string(server.port()), &tls));
    ProbeResult connected = ConfigServerProbe::probe(tls, "/all.json");
    EXPECT_EQ(connected.outcome, ProbeResult::Outcome::Answered);
    EXPECT_EQ(connected.httpStatus, 0);

    RefusingPort refusing;
    ServerUrl closed;
    ASSERT_TRUE(ServerUrl::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/", &closed));
    ProbeResult refused = ConfigServerProbe::probe(closed, "/all.json");
    EXPECT_EQ(refused.outcome, ProbeResult::Outcome::Unreachable);
    EXPECT_EQ(refused.problem, "connection refused");
}

// ---- Save paths ---------------------------------------------------------------------------------

TEST(HostSavePath, ResourceId) {
    const std::pair<const char*, const char*> cases[] = {
        {"/r/tovi/demo/app/online/skin_3.zip", "skin"},
        {"/r/tovi/demo/app/online/my_skin_12.resc", "my_skin"},
        {"/r/tovi/demo/app/online/notice_1.", "notice"},
        {"/r/tovi/demo/app/online/neg_-2.zip", "neg"},
        {"/r/a.b_1.txt", "a.b"},
        {"skin_1.zip", "skin"},
        {"/r/skin_1", ""},     // no extension dot
        {"/r/skin.zip", ""},   // no version
        {"/r/skin_x.zip", ""},
        {"/r/skin_.zip", ""},
        {"/r/_1.zip", ""},
        {"/r/skin_-.zip", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(resourceIdFromSavePath(c.first), c.second);
    }
}

}  // namespace
