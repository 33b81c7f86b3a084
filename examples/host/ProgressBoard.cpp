/*
 * Keeps the progress rows that library callbacks update and a drawing thread reads, and turns them
 * into text. One mutex guards the whole board, and each change raises a generation counter, so a
 * reader can tell whether a redraw is needed. Rows start as Running, their fractions only grow,
 * and once Done or Failed they stay so until reset. The renderers work on a copied list: one
 * redraws in place, the other appends lines only for visible steps.
 */
#include "ProgressBoard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tovi::host {

namespace {

// Where the library's own progress puts a download: it starts at half way and ends at 0.8, before
// the digest check and the unzipping.
constexpr double kDownloadStart = 0.5;
constexpr double kDownloadSpan = 0.3;

double clamp01(double value) {
    if (!(value > 0)) return 0;  // NaN too
    return value > 1 ? 1 : value;
}

// The small addend makes up for binary rounding: 0.29 * 100 comes out just below 29, and floor
// alone would show 28%.
int percentOf(double fraction) { return static_cast<int>(std::floor(clamp01(fraction) * 100 + 1e-9)); }

}  // namespace

// The generation goes on counting instead of returning to 0, so a reader that remembers the last
// value it drew still sees a change.
void ProgressBoard::reset(bool addRowsForDownloads) {
    std::lock_guard<std::mutex> lock(mutex_);
    addRowsForDownloads_ = addRowsForDownloads;
    hasHeader_ = false;
    header_ = BoardRow();
    rows_.clear();
    downloaded_.clear();
    ++generation_;
}

BoardRow* ProgressBoard::findRow(const std::string& resId) {
    for (BoardRow& row : rows_) {
        if (row.key == resId) return &row;
    }
    return nullptr;
}

void ProgressBoard::addRow(const std::string& resId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findRow(resId)) return;
    rows_.push_back({resId, resId, 0, RowState::Running});
    ++generation_;
}

void ProgressBoard::setHeader(const std::string& label, double fraction) {
    std::lock_guard<std::mutex> lock(mutex_);
    hasHeader_ = true;
    header_.label = label;
    // Keeps the bar from moving back: after 0.6, a report of 0.4 leaves it at 0.6.
    header_.fraction = std::max(header_.fraction, clamp01(fraction));
    ++generation_;
}

void ProgressBoard::setProgress(const std::string& resId, double fraction) {
    std::lock_guard<std::mutex> lock(mutex_);
    BoardRow* row = findRow(resId);
    // A load reports 1.0 just before it ends, failed or not; the end itself fills a good bar.
    if (!row || row->state != RowState::Running || !(fraction < 1)) return;
    row->fraction = std::max(row->fraction, clamp01(fraction));
    ++generation_;
}

void ProgressBoard::downloadProgress(const std::string& resId, int64_t version, int64_t current, int64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the row is looked up, so sawDownload knows of the download even when no row
    // is shown for it. Repeated reports leave the set unchanged.
    downloaded_.insert({resId, version});
    BoardRow* row = findRow(resId);
    if (!row && addRowsForDownloads_) {
        rows_.push_back({resId, resId, 0, RowState::Running});
        row = &rows_.back();
    }
    if (row && row->state == RowState::Running) {
        row->fraction = std::max(row->fraction, downloadFraction(current, total));
    }
    ++generation_;
}

// The first result stands and later ones are ignored. An id without a row gets one here, so its
// outcome still shows. A failed row keeps the fraction it had reached.
void ProgressBoard::finish(const std::string& resId, bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    BoardRow* row = findRow(resId);
    if (!row) {
        rows_.push_back({resId, resId, 0, RowState::Running});
        row = &rows_.back();
    }
    if (row->state != RowState::Running) return;
    row->state = ok ? RowState::Done : RowState::Failed;
    if (ok) row->fraction = 1;
    ++generation_;
}

void ProgressBoard::finishRemaining() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (BoardRow& row : rows_) {
        if (row.state == RowState::Running) row.state = RowState::Failed;
    }
    ++generation_;
}

// Returns copies, header first, so drawing happens without holding up the callbacks on the lock.
std::vector<BoardRow> ProgressBoard::rows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BoardRow> all;
    if (hasHeader_) all.push_back(header_);
    all.insert(all.end(), rows_.begin(), rows_.end());
    return all;
}

bool ProgressBoard::sawDownload(const std::string& resId, int64_t version) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloaded_.count({resId, version}) > 0;
}

uint64_t ProgressBoard::generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

// With 50 of 200 bytes this gives 0.5 + 0.3 * 0.25 = 0.575. An unknown total stays at 0.5, which
// also avoids dividing by zero.
double ProgressBoard::downloadFraction(int64_t current, int64_t total) {
    if (total <= 0) return kDownloadStart;
    return kDownloadStart + kDownloadSpan * clamp01(static_cast<double>(current) / static_cast<double>(total));
}

// The width must not be negative. With 0.29 and a width of 10, two '#' and eight '.' come out.
std::string RowFormatter::bar(double fraction, int width) {
    int filled = static_cast<int>(std::floor(clamp01(fraction) * width + 1e-9));
    return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.');
}

std::string RowFormatter::row(const BoardRow& row, size_t labelWidth) {
    std::string label = row.label.substr(0, labelWidth);
    if (label.size() < labelWidth) label += std::string(labelWidth - label.size(), ' ');
    // percentOf stays within 0 to 100, so the longest text is "100%" and fits.
    char percent[8];
    std::snprintf(percent, sizeof(percent), "%3d%%", percentOf(row.fraction));
    std::string text = "  " + label + " [" + bar(row.fraction, kBarWidth) + "] " + percent;
    if (row.state == RowState::Done) text += " done";
    if (row.state == RowState::Failed) text += " failed";
    return text;
}

size_t RowFormatter::labelWidth(const std::vector<BoardRow>& rows) {
    size_t width = 0;
    for (const BoardRow& row : rows) width = std::max(width, row.label.size());
    return std::min(width, kMaxLabelWidth);
}

std::string AnsiRenderer::frame(const std::vector<BoardRow>& rows) {
    std::string text;
    // Back to the first row of the previous frame ("ESC [ n A"), then each line cleared and redrawn.
    if (linesDrawn_ > 0) text += "\x1b[" + std::to_string(linesDrawn_) + "A";
    const size_t width = RowFormatter::labelWidth(rows);
    for (const BoardRow& row : rows) {
        text += "\r\x1b[2K" + RowFormatter::row(row, width) + "\n";
    }
    // The next frame moves up by this count, so the cursor must still be just below the last row
    // by then.
    linesDrawn_ = rows.size();
    return text;
}

std::string PlainRenderer::lines(const std::vector<BoardRow>& rows) {
    std::string text;
    const size_t width = RowFormatter::labelWidth(rows);
    for (const BoardRow& row : rows) {
        // Progress is printed by tens: 57% gives 5, so the row is next printed at 60% or when its
        // state changes.
        const int tenth = percentOf(row.fraction) / 10;
        auto printed = printed_.find(row.key);
        if (printed != printed_.end() && printed->second.tenth >= tenth && printed->second.state == row.state) {
            continue;
        }
        printed_[row.key] = {tenth, row.state};
        text += RowFormatter::row(row, width) + "\n";
    }
    return text;
}

}  // namespace tovi::host
