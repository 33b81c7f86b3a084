#pragma once

// Bodies in a content coding, for the tests of what a client does with a Content-Encoding label.
// Header-only, so the groups that link the HTTP client or the configuration client alone, and the
// fuzz programs, use it too.

#include <zlib.h>

#include <string>

namespace tovi::test {

// The data deflated whole at the level: in a gzip wrapper, or (gzip false) in a zlib one, as
// "deflate" is sent. Empty when zlib refuses the level or does not finish the stream.
inline std::string compressed(const std::string& data, bool gzip, int level = Z_BEST_SPEED) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : std::string();
}

inline std::string gzipped(const std::string& data) { return compressed(data, true); }

}  // namespace tovi::test
