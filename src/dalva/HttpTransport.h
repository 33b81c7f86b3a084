#pragma once

#include <atomic>
#include <string>

#include "dalva/ITransport.h"
#include "platform/Platform.h"

namespace dalva {

// The default transport: one GET over the library's own HTTP(S) client (TLS verified against the
// default trusted roots), redirects followed as the default downloader follows them. A body longer
// than AnswerReader::kMaxBodySize is not read to its end: the response then carries the first
// kMaxBodySize + 1 bytes, which the service treats as unreadable. Abort wakes a transfer from any
// wait at once, and every later Get fails at once.
class HttpTransport : public ITransport {
public:
    static constexpr int kConnectTimeoutMs = 5 * 1000;
    static constexpr int kReadTimeoutMs = 10 * 1000;
    static constexpr int kWriteTimeoutMs = 10 * 1000;

    HttpTransport();
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Only http:// and https:// URLs are fetched; anything else gets no response. A body reaches
    // the service as the server sent it: no content coding is asked for, so none is decoded. Without
    // a response, the failure says why.
    TransportResponse Get(const std::string& url) override;
    void Abort() override;

private:
    std::atomic<bool> aborted_{false};
    // Created once, triggered once by Abort and never reset. Should the platform fail to make one,
    // an abort still ends the transfer at its next block or its next time-out.
    tovi::platform::NetInterrupt* const interrupt_;
};

}  // namespace dalva
