#include "core/util/ToviFormat.h"

namespace tovi::detail {

std::string substitute(std::string_view format, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(format.size());
    size_t next = 0;
    size_t pos = 0;
    while (pos < format.size()) {
        size_t found = format.find("{}", pos);
        if (found == std::string_view::npos || next >= values.size()) {
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, found - pos));
        out.append(values[next++]);
        pos = found + 2;
    }
    return out;
}

}  // namespace tovi::detail
