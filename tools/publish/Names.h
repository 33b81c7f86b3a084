#pragma once

// Rules for the names the tool puts into paths and JSON text.

#include <string>

namespace tovi::publish {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF. JSON text can only carry such names.
bool isValidUtf8(const std::string& text);

// A name that is one file name on disk and one URL segment the library accepts for a resource:
// not empty, not "." or "..", no '/', '\' or control byte (below 0x20 or 0x7F), valid UTF-8.
bool isPlainName(const std::string& name);

// The text in double quotes with control bytes escaped, for messages.
std::string inQuotes(const std::string& text);

}  // namespace tovi::publish
