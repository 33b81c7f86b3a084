// The configuration client's answer reader over any body: full data, one item or a scene, chosen by
// the first byte. Nothing crashes, and what it accepts follows the documented body rules.
// max_len: 8192

#include <nlohmann/json.hpp>

#include <string>

#include "dalva/AnswerReader.h"
#include "fuzz/FuzzTarget.h"

namespace {

using dalva::AnswerReader;
using nlohmann::json;

// Rebuilt bodies are only checked while they stay far below the size limit.
constexpr size_t kRebuildLimit = size_t{1} << 20;

bool sameEntries(const AnswerReader::EntryList& a, const AnswerReader::EntryList& b) {
    if (a.entries.size() != b.entries.size() || a.hasBiz != b.hasBiz || a.biz != b.biz) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (a.entries[i].key != b.entries[i].key || a.entries[i].value != b.entries[i].value) return false;
    }
    return true;
}

// What every accepted body shares: it is within the limits and holds no NUL byte.
void checkAcceptedBody(const std::string& body) {
    TOVI_FUZZ_CHECK(body.size() <= AnswerReader::kMaxBodySize, "an accepted body is within the size limit");
    TOVI_FUZZ_CHECK(body.find('\0') == std::string::npos, "an accepted body holds no NUL byte");
}

// Full data and scenes share the entry list; a scene's "biz" is not looked at by its user.
void readEntries(const std::string& body, bool fullData) {
    AnswerReader::EntryList list;
    list.hasBiz = true;
    list.biz = "untouched";
    if (!AnswerReader::readEntryList(body, &list)) {
        TOVI_FUZZ_CHECK(list.hasBiz && list.biz == "untouched" && list.entries.empty(),
                        "an unreadable body leaves the output alone");
        return;
    }
    checkAcceptedBody(body);
    for (const auto& entry : list.entries) {
        TOVI_FUZZ_CHECK(!entry.key.empty(), "accepted entries have non-empty keys");
    }
    if (!list.hasBiz) TOVI_FUZZ_CHECK(list.biz.empty(), "without biz the biz text is empty");

    // The same entries written back with their values as texts read back unchanged: a value is
    // kept as the text the client stores.
    json rebuilt = json::object();
    json entries = json::array();
    size_t estimate = 0;
    for (const auto& entry : list.entries) {
        entries.push_back(json{{"key", entry.key}, {"value", entry.value}});
        estimate += entry.key.size() + entry.value.size();
    }
    rebuilt["entries"] = std::move(entries);
    if (fullData && list.hasBiz) rebuilt["biz"] = list.biz;
    if (estimate > kRebuildLimit) return;
    const std::string text = rebuilt.dump();
    AnswerReader::EntryList again;
    TOVI_FUZZ_CHECK(AnswerReader::readEntryList(text, &again), "rebuilt entries are readable");
    if (!fullData) {
        again.hasBiz = list.hasBiz;
        again.biz = list.biz;
    }
    TOVI_FUZZ_CHECK(sameEntries(list, again), "rebuilt entries read back unchanged");
}

void readOneItem(const std::string& body) {
    std::string value = "untouched";
    if (!AnswerReader::readItem(body, &value)) {
        TOVI_FUZZ_CHECK(value == "untouched", "an unreadable item leaves the output alone");
        return;
    }
    checkAcceptedBody(body);
    // White space and a byte order mark may come before the value.
    const size_t start = body.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const size_t first = body.find_first_not_of(" \t\r\n", start);
    TOVI_FUZZ_CHECK(first != std::string::npos && (body[first] == '{' || body[first] == '"'),
                    "an item is an object or a string");
    if (value.size() > kRebuildLimit) return;
    if (body[first] == '{') {
        // An object is kept as its compact text, which reads back as itself.
        std::string again;
        TOVI_FUZZ_CHECK(AnswerReader::readItem(value, &again) && again == value,
                        "an object item's text is compact and reads back as itself");
    } else {
        // A string is kept as it is: sent as a JSON string again it comes back the same.
        std::string again;
        TOVI_FUZZ_CHECK(AnswerReader::readItem(json(value).dump(), &again) && again == value,
                        "a string item reads back unchanged");
    }
}

}  // namespace

TOVI_FUZZ_TARGET(dalva_answer) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            readEntries(body, true);
            break;
        case 1:
            readOneItem(body);
            break;
        default:
            readEntries(body, false);
            break;
    }
    return 0;
}
