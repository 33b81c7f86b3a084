#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dalva {

// Reads the bodies of the wire format (docs/configuration-wire-format.md). Bodies come from the
// network, so any bytes are expected: nothing here throws, crashes or recurses without bound; a body
// that is not what its kind needs is unreadable, as a whole.
class AnswerReader {
public:
    // Longer bodies are unreadable (the default transport stops reading one byte beyond).
    static constexpr size_t kMaxBodySize = size_t{64} << 20;
    // Deeper JSON nesting is unreadable, so that writing a value back as text stays shallow.
    static constexpr int kMaxDepth = 128;

    struct Entry {
        std::string key;
        std::string value;
    };

    struct EntryList {
        std::vector<Entry> entries;  // in the body's order, entries with an empty key left out
        bool hasBiz = false;
        std::string biz;
    };

    // {"entries":[{"key":"<id>","value":<object or JSON text>}], "biz":"<text>"}; "biz" is optional
    // (null counts as absent) and must be text when present. False when the body is unreadable.
    static bool readEntryList(const std::string& body, EntryList* out);

    // One item: an object (kept as its compact JSON text) or a string (kept as it is).
    static bool readItem(const std::string& body, std::string* value);
};

}  // namespace dalva
