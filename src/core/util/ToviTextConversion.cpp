#include "core/util/ToviTextConversion.h"

#include "platform/Platform.h"

std::wstring utf8ToWideString(const std::string& utf8) { return tovi::platform::utf8ToUtf16(utf8); }

std::string wideToUtf8String(const std::wstring& wide) { return tovi::platform::utf16ToUtf8(wide); }
