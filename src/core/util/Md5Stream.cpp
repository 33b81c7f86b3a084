#include "core/util/Md5Stream.h"

#include <openssl/evp.h>

namespace tovi {

Md5Stream::Md5Stream() : context_(EVP_MD_CTX_new()), ok_(false) {
    ok_ = context_ && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
}

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(context_); }

void Md5Stream::update(const void* data, size_t size) {
    if (!ok_ || size == 0) return;
    ok_ = EVP_DigestUpdate(context_, data, size) == 1;
}

std::string Md5Stream::finish() {
    if (!ok_) return std::string();
    ok_ = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) return std::string();
    return hex(digest, length);
}

std::string Md5Stream::hex(const unsigned char* digest, unsigned int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace tovi
