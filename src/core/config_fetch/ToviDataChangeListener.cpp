/*
 * Turns the client's change callbacks into Info log lines. Data values first pass through
 * redactedValue, which parses the JSON, replaces the secret members at every depth and writes the
 * result back as text.
 */
#include "core/config_fetch/ToviDataChangeListener.h"

#include <nlohmann/json.hpp>

#include "core/mediator/ToviLog.h"

namespace {

constexpr const char* kRedacted = "<redacted>";
constexpr const char* kUnreadable = "<unreadable value>";

void redact(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The member is replaced whole, whatever its type, and not searched further.
            // {"a":[{"secretKey":"x"}]} becomes {"a":[{"secretKey":"<redacted>"}]}.
            if (it.key() == "secretKey") {
                it.value() = kRedacted;
            } else {
                redact(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) redact(element);
    }
}

}  // namespace

std::string ToviDataChangeListener::redactedValue(const std::shared_ptr<dalva::DalvaData>& data) {
    if (!data || data->value.empty()) return "";
    // The last argument turns parse exceptions off: malformed text gives a discarded value, tested
    // next, instead of throwing out of a client callback.
    nlohmann::json document = nlohmann::json::parse(data->value, nullptr, false);
    if (document.is_discarded()) return kUnreadable;
    redact(document);
    // An indent of -1 keeps the text on one line. With the replace handler, invalid UTF-8 in a
    // string becomes the replacement character; the default handler would throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ToviDataChangeListener::OnDataAdd(const std::string& key, const std::shared_ptr<dalva::DalvaData>& data) {
    TOVI_LOG(VELKLogLevel::Info, "ToviDataChangeListener::OnDataAdd", "ToviDataChangeListener OnDataAdd key: {}, value: {}",
             key, redactedValue(data));
}

void ToviDataChangeListener::OnDataChange(const std::string& key, const std::shared_ptr<dalva::DalvaData>& oldData,
                                          const std::shared_ptr<dalva::DalvaData>& newData) {
    TOVI_LOG(VELKLogLevel::Info, "ToviDataChangeListener::OnDataChange",
             "ToviDataChangeListener OnDataChange key: {}, old_value: {}, new_value: {}", key, redactedValue(oldData),
             redactedValue(newData));
}

void ToviDataChangeListener::OnDataDelete(const std::string& key) {
    TOVI_LOG(VELKLogLevel::Info, "ToviDataChangeListener::OnDataDelete", "ToviDataChangeListener OnDataDelete key: {}",
             key);
}

void ToviDataChangeListener::OnBizDataUpdate(const std::string& text) {
    TOVI_LOG(VELKLogLevel::Info, "ToviDataChangeListener::OnBizDataUpdate", "ToviDataChangeListener OnBizDataUpdate: {}",
             text);
}
