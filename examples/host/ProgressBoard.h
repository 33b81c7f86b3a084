#pragma once

// The live progress of one load (a single resource, a batch or a scene): one row per resource and
// an optional header row for the batch as a whole, and the two ways tovi-host draws it. The board
// is fed from the library's threads; only the main thread draws.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovi::host {

enum class RowState { Running, Done, Failed };

struct BoardRow {
    std::string key;    // the resource id; "" for the header (ids are never empty)
    std::string label;
    double fraction = 0;  // 0 to 1
    RowState state = RowState::Running;
};

// Thread-safe. Fractions only rise, and a finished row no longer changes, so late or out-of-order
// progress never moves a bar backwards.
class ProgressBoard {
public:
    // Empties the board for the next load. With addRowsForDownloads, a download of a resource that
    // has no row gets one (a scene's resources are known only once they load).
    void reset(bool addRowsForDownloads);
    // A row for the resource, unless it has one.
    void addRow(const std::string& resId);
    // The header row (the batch's overall progress), shown above the resources.
    void setHeader(const std::string& label, double fraction);
    // A load's own progress; 1 and above wait for finish, since a failed load reports 1 too.
    void setProgress(const std::string& resId, double fraction);
    // A download's bytes, placed where a load's own progress puts them (0.5 to 0.8); marks that
    // version of the resource as downloaded during this load. A total of 0 or less counts as the
    // start.
    void downloadProgress(const std::string& resId, int64_t version, int64_t current, int64_t total);
    // Ends the row: Done shows 100 %, Failed keeps the bar where it stopped. Unknown ids get a row.
    void finish(const std::string& resId, bool ok);
    // Rows still running are ended as they stand (a load that ended without naming them).
    void finishRemaining();

    // The header (when set) first, then the resources in the order their rows were made.
    std::vector<BoardRow> rows() const;
    // Whether a download of that version of the resource was seen since the last reset.
    bool sawDownload(const std::string& resId, int64_t version) const;
    // Raised on every change, so the drawer can skip frames that show nothing new.
    uint64_t generation() const;

    // Where a download of current of total bytes stands in a load's progress.
    static double downloadFraction(int64_t current, int64_t total);

private:
    BoardRow* findRow(const std::string& resId);  // requires mutex_

    mutable std::mutex mutex_;
    bool addRowsForDownloads_ = false;   // guarded by mutex_
    bool hasHeader_ = false;             // guarded by mutex_
    BoardRow header_;                    // guarded by mutex_
    std::vector<BoardRow> rows_;         // guarded by mutex_
    std::set<std::pair<std::string, int64_t>> downloaded_;  // guarded by mutex_
    uint64_t generation_ = 0;            // guarded by mutex_
};

// One row as text: "  <label> [#####.....]  50%" followed by " done" or " failed" once it ended.
// The label is padded or cut to labelWidth, so a row never wraps on a common terminal (a wrapped
// row would throw the redraw off).
class RowFormatter {
public:
    static constexpr int kBarWidth = 24;
    static constexpr size_t kMaxLabelWidth = 32;
    static std::string bar(double fraction, int width);
    static std::string row(const BoardRow& row, size_t labelWidth);
    // The longest label, at most kMaxLabelWidth.
    static size_t labelWidth(const std::vector<BoardRow>& rows);
};

// For a terminal: each frame moves the cursor back over the rows drawn before and draws them all
// again in place (ANSI escape sequences), so the bars move.
class AnsiRenderer {
public:
    // The text that replaces the previous frame with these rows.
    std::string frame(const std::vector<BoardRow>& rows);
    // The next frame starts below the last one (the load is over).
    void release() { linesDrawn_ = 0; }

private:
    size_t linesDrawn_ = 0;
};

// For a pipe or a file: a row's line is written when the row reaches another tenth of its way or
// ends, so a log stays readable.
class PlainRenderer {
public:
    // The lines (each ending with a newline) due for these rows.
    std::string lines(const std::vector<BoardRow>& rows);
    // Forgets the rows (the load is over).
    void release() { printed_.clear(); }

private:
    struct Printed {
        int tenth;
        RowState state;
    };
    std::map<std::string, Printed> printed_;  // by row key
};

}  // namespace tovi::host
