/*
 * Runs one GET through its chain of redirects. For each hop, get obtains a client from clientFor,
 * lets it do the exchange, and then either returns the outcome or resolves the Location into the
 * next target and goes round again. The result is built anew on each hop, so just the current
 * target and the redirect count carry over. failureReason turns a finished result into log text.
 */
#include "net/HttpFetch.h"

#include <utility>

namespace tovi {

bool HttpFetch::isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

// A fetch that ends with no response for a reason of its own, at the request it had reached.
HttpFetchResult endedAt(const HttpTarget& last, int redirects, HttpFailure failure, const char* text) {
    // The head stays as constructed, so its status is 0 even when a redirect response did arrive.
    HttpFetchResult result;
    result.failure = failure;
    result.failureText = text;
    result.last = last;
    result.redirects = redirects;
    return result;
}

}  // namespace

HttpFetchResult HttpFetch::get(const HttpTarget& origin, const ClientFor& clientFor, const Stopped& stopped,
                               const HttpClient::BodyReceiver& onBody,
                               const HttpClient::ProgressHandler& onProgress) {
    HttpTarget current = origin;
    for (int redirects = 0;;) {
        if (stopped && stopped()) return endedAt(current, redirects, HttpFailure::Interrupted, "stopped");
        std::shared_ptr<HttpClient> http = clientFor(current, redirects);
        if (!http) return endedAt(current, redirects, HttpFailure::Interrupted, "stopped");
        HttpResponseHead head;
        // The handler accepts the body of a 200 alone, so the page sent along with a redirect or
        // an error does not mix into what onBody receives.
        const bool complete = http->Get([](const HttpResponseHead& h) { return h.status == 200; }, onBody,
                                        onProgress, &head);
        HttpFetchResult result;
        result.failure = http->failure();
        result.failureText = http->failureText();
        result.last = current;
        result.redirects = redirects;
        if (head.status == 0) return result;
        const std::string* location = head.field("Location");
        // A redirect status with a missing or empty Location is final too: a bare 302 is returned
        // with its head.
        if (head.status == 200 || !isRedirect(head.status) || !location || location->empty()) {
            result.bodyComplete = head.status != 200 || complete;
            // location points into head, so the head is moved out only here, where location is no
            // longer needed.
            result.head = std::move(head);
            return result;
        }
        // With 20 redirects followed, 20 + 1 > 20 ends the fetch, so at most 21 requests go out.
        if (redirects + 1 > kMaxRedirects) {
            return endedAt(current, redirects, HttpFailure::Redirect, "too many redirects");
        }
        HttpTarget next;
        if (!resolveLocation(current, *location, &next)) {
            return endedAt(current, redirects, HttpFailure::Redirect, "redirect to an unusable Location");
        }
        // The check is made against the current hop, not the origin: a chain that went from HTTP
        // to HTTPS cannot go back either.
        if (current.secure && !next.secure) {
            return endedAt(current, redirects, HttpFailure::Redirect, "redirect from HTTPS to HTTP refused");
        }
        current = next;
        ++redirects;
    }
}

std::string HttpFetch::failureReason(const HttpTarget& origin, const HttpFetchResult& result) {
    std::string reason = result.failureText.empty() ? std::string("no response") : result.failureText;
    if (result.failure == HttpFailure::Protocol || result.failure == HttpFailure::Decode) {
        reason = "unreadable response: " + reason;
    }
    // A redirect that stayed on the origin's host, port and scheme adds nothing to the text.
    const bool elsewhere = result.redirects > 0 && (result.last.host != origin.host ||
                                                    result.last.port != origin.port ||
                                                    result.last.secure != origin.secure);
    if (elsewhere) {
        reason += std::string(" (at ") + (result.last.secure ? "https://" : "http://") + hostFieldFor(result.last) +
                  " after " + std::to_string(result.redirects) +
                  (result.redirects == 1 ? " redirect)" : " redirects)");
    }
    return reason;
}

}  // namespace tovi
