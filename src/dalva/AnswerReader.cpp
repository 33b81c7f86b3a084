#include "dalva/AnswerReader.h"

#include <nlohmann/json.hpp>

namespace dalva {

namespace {

using nlohmann::json;

// Parses without exceptions; a parse error, a too deep nesting or a too long body gives false.
bool parseBounded(const std::string& body, json* out) {
    // The parser takes a NUL byte for the end of the input and would ignore what follows it; JSON
    // has no place for one (inside a string it must be escaped).
    if (body.size() > AnswerReader::kMaxBodySize || body.find('\0') != std::string::npos) return false;
    bool tooDeep = false;
    json::parser_callback_t watchDepth = [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth > AnswerReader::kMaxDepth) tooDeep = true;
        return true;
    };
    json parsed = json::parse(body.begin(), body.end(), watchDepth, false);
    if (parsed.is_discarded() || tooDeep) return false;
    *out = std::move(parsed);
    return true;
}

// An object becomes its compact text, a string stays as it is; anything else is unreadable.
bool valueText(const json& value, std::string* text) {
    if (value.is_string()) {
        *text = value.get<std::string>();
        return true;
    }
    if (!value.is_object()) return false;
    try {
        *text = value.dump();
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

}  // namespace

bool AnswerReader::readEntryList(const std::string& body, EntryList* out) {
    json root;
    if (!parseBounded(body, &root) || !root.is_object()) return false;
    auto entries = root.find("entries");
    if (entries == root.end() || !entries->is_array()) return false;
    EntryList list;
    list.entries.reserve(entries->size());
    for (const json& entry : *entries) {
        if (!entry.is_object()) return false;
        auto key = entry.find("key");
        auto value = entry.find("value");
        if (key == entry.end() || !key->is_string() || value == entry.end()) return false;
        Entry read;
        read.key = key->get<std::string>();
        if (!valueText(*value, &read.value)) return false;
        if (!read.key.empty()) list.entries.push_back(std::move(read));
    }
    auto biz = root.find("biz");
    if (biz != root.end() && !biz->is_null()) {
        if (!biz->is_string()) return false;
        list.hasBiz = true;
        list.biz = biz->get<std::string>();
    }
    *out = std::move(list);
    return true;
}

bool AnswerReader::readItem(const std::string& body, std::string* value) {
    json root;
    if (!parseBounded(body, &root)) return false;
    return valueText(root, value);
}

}  // namespace dalva
