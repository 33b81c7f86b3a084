#pragma once

#include <string>

// UTF-8 text to UTF-16 code units held in a wide string. Every byte is converted, embedded NULs
// included; a character outside the BMP becomes a surrogate pair and malformed input becomes U+FFFD.
std::wstring utf8ToWideString(const std::string& utf8);

// UTF-16 code units to UTF-8 text, up to the first NUL; an unpaired surrogate becomes U+FFFD.
std::string wideToUtf8String(const std::wstring& wide);
