#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovi {

namespace detail {

inline std::string formatArgument(const std::string& value) { return value; }
inline std::string formatArgument(std::string_view value) { return std::string(value); }
inline std::string formatArgument(const char* value) { return value ? std::string(value) : std::string(); }
inline std::string formatArgument(char* value) { return formatArgument(static_cast<const char*>(value)); }

template <typename T>
std::string formatArgument(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

std::string substitute(std::string_view format, const std::vector<std::string>& values);

}  // namespace detail

// Replaces each "{}" of the format, left to right, with the text of the next value (numbers in
// decimal, strings as they are). One pass: a "{}" inside a value is never replaced again.
// Placeholders without a value stay as they are; values without a placeholder are dropped.
template <typename... Args>
std::string format(std::string_view formatText, const Args&... args) {
    return detail::substitute(formatText, std::vector<std::string>{detail::formatArgument(args)...});
}

}  // namespace tovi
