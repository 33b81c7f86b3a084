#pragma once

// The host's problem lines read as one sentence, so what the system, the resolver or OpenSSL says
// is put in lower case where it is quoted after a colon ("cannot write in /data: permission
// denied"). Only ASCII letters change.

#include <cstring>
#include <string>

namespace tovi::host {

inline std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// strerror's text for the error number, in lower case.
inline std::string errnoText(int error) { return lowerCase(std::strerror(error)); }

}  // namespace tovi::host
