#pragma once

#include <functional>
#include <memory>

#include "net/HttpClient.h"
#include "net/HttpTarget.h"

namespace tovi {

// How one GET with its redirects ended.
struct HttpFetchResult {
    // The final response's head; status 0 when none counts: no head arrived, too many redirects, a
    // Location that cannot be followed, a redirect from TLS to plain HTTP, or stopped.
    HttpResponseHead head;
    // For a final 200: whether its whole body reached the receiver (false when it broke off or the
    // receiver stopped it). True for every other final status, whose body is never read.
    bool bodyComplete = false;
    // Why the fetch ended without a usable response: as the last exchange's client reported it, or
    // Redirect ("too many redirects", "redirect from HTTPS to HTTP refused", "redirect to an
    // unusable Location") or Interrupted ("stopped") for the fetch's own reasons.
    HttpFailure failure = HttpFailure::None;
    std::string failureText;
    // The request that ended the fetch (the origin or the last redirect followed) and the number
    // of redirects followed before it.
    HttpTarget last;
    int redirects = 0;
};

// One GET that follows redirects, shared by the default downloader and the configuration client:
// 301, 302, 303, 307 and 308 with a non-empty Location are followed, at most kMaxRedirects in a row,
// each Location resolved by resolveLocation against the request that received it, never from TLS
// to plain HTTP (that would void the certificate check made so far). Only a final 200's body is read.
class HttpFetch {
public:
    static constexpr int kMaxRedirects = 20;

    // The client for each request: redirects is 0 for the first, then the number followed so far.
    using ClientFor = std::function<std::shared_ptr<HttpClient>(const HttpTarget& target, int redirects)>;
    // Asked before each request; true ends the fetch without a response.
    using Stopped = std::function<bool()>;

    static HttpFetchResult get(const HttpTarget& origin, const ClientFor& clientFor, const Stopped& stopped,
                               const HttpClient::BodyReceiver& onBody, const HttpClient::ProgressHandler& onProgress);

    static bool isRedirect(int status);

    // Why a fetch of origin got no usable response, in words fit for a log line: the failure text,
    // and, when redirects led to another server, which one and after how many ("read timed out (at
    // https://cdn.example:8443 after 2 redirects)"). Never a request target, so never a query, nor a
    // Location; hosts never hold user information.
    static std::string failureReason(const HttpTarget& origin, const HttpFetchResult& result);
};

}  // namespace tovi
