#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace tovi {

// An MD5 digest fed piece by piece: the digest of the concatenation of everything fed. A failure of
// the crypto library at any step makes the digest "", never the digest of a part. Not copyable.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    void update(const void* data, size_t size);
    // Whether nothing has failed so far.
    bool ok() const { return ok_; }
    // The digest text (32 lowercase hexadecimal digits) of everything fed, or "" after a failure.
    // Ends the stream: later updates are ignored and a second call gives "".
    std::string finish();

    // The digest text of 16 digest bytes.
    static std::string hex(const unsigned char* digest, unsigned int length);

private:
    evp_md_ctx_st* context_;
    bool ok_;
};

}  // namespace tovi
