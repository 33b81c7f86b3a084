/*
 * Performs one blocking GET and turns its outcome into a TransportResponse. Get hands the fetch
 * three callbacks: one makes a client for a target, one reports an abort, one collects the body up
 * to a limit. Abort, called from another thread, shares only the atomic flag and the interrupt
 * with it. Once the fetch returns, an abort is judged first, then failures, then the status.
 */
#include "dalva/HttpTransport.h"

#include <memory>

#include "dalva/AnswerReader.h"
#include "net/HttpClient.h"
#include "net/HttpFetch.h"
#include "net/HttpTarget.h"

namespace dalva {

HttpTransport::HttpTransport() : interrupt_(tovi::platform::createNetInterrupt(nullptr)) {}

// The clients made in Get hold this pointer, so no Get may still be running here.
HttpTransport::~HttpTransport() { tovi::platform::destroyNetInterrupt(interrupt_); }

void HttpTransport::Abort() {
    // Set before the trigger, so that a Get woken by it finds the flag set and reports "aborted"
    // rather than a network failure.
    aborted_ = true;
    tovi::platform::triggerNetInterrupt(interrupt_);
}

TransportResponse HttpTransport::Get(const std::string& url) {
    TransportResponse response;
    if (aborted_) {
        response.failure = "aborted";
        return response;
    }
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) {
        response.failure = "not an http or https URL";
        return response;
    }
    tovi::HttpTarget origin;
    if (!tovi::targetForUrl(url, &origin)) {
        response.failure = "no usable host and port";
        return response;
    }

    std::string body;
    bool tooLong = false;
    const tovi::HttpFetchResult fetched = tovi::HttpFetch::get(
        origin,
        [this](const tovi::HttpTarget& target, int) {
            // Each client is given the same interrupt, so one trigger reaches whichever client is
            // in use.
            auto client = std::make_shared<tovi::HttpClient>(target, interrupt_);
            client->setConnectionTimeout(kConnectTimeoutMs);
            client->setReadTimeout(kReadTimeoutMs);
            client->setWriteTimeout(kWriteTimeoutMs);
            return client;
        },
        [this] { return aborted_.load(); },
        [this, &body, &tooLong](const char* data, size_t size) {
            if (aborted_) return false;
            // Before each block the body holds at most kMaxBodySize bytes, so room is at least 1
            // and cannot wrap. With 10 bytes left below the limit, room is 11: a block of 50 adds
            // 11 and stops the fetch, a block of 10 is taken whole.
            const size_t room = AnswerReader::kMaxBodySize + 1 - body.size();
            if (size >= room) {
                body.append(data, room);
                tooLong = true;
                return false;
            }
            body.append(data, size);
            return true;
        },
        nullptr);
    if (aborted_) {
        response.failure = "aborted";
        return response;
    }
    // Status 0 means no response head came. An incomplete 200 is a failure unless the limit above
    // cut it short; for other statuses only the code matters, so a broken body is no failure.
    if (fetched.head.status == 0 || (fetched.head.status == 200 && !fetched.bodyComplete && !tooLong)) {
        response.failure = tovi::HttpFetch::failureReason(origin, fetched);
        return response;
    }
    response.received = true;
    response.status = fetched.head.status;
    if (response.status == 200) response.body = std::move(body);
    return response;
}

}  // namespace dalva
