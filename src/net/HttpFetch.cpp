#include "net/HttpFetch.h"

#include <utility>

namespace tovi {

bool HttpFetch::isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpFetchResult HttpFetch::get(const HttpTarget& origin, const ClientFor& clientFor, const Stopped& stopped,
                               const HttpClient::BodyReceiver& onBody,
                               const HttpClient::ProgressHandler& onProgress) {
    HttpFetchResult result;
    HttpTarget current = origin;
    for (int redirects = 0;;) {
        if (stopped && stopped()) return HttpFetchResult();
        std::shared_ptr<HttpClient> http = clientFor(current, redirects);
        if (!http) return HttpFetchResult();
        HttpResponseHead head;
        const bool complete = http->Get([](const HttpResponseHead& h) { return h.status == 200; }, onBody,
                                        onProgress, &head);
        result.failure = http->failure();
        result.failureText = http->failureText();
        if (head.status == 0) {
            result.head = HttpResponseHead();
            return result;
        }
        const std::string* location = head.field("Location");
        if (head.status == 200 || !isRedirect(head.status) || !location || location->empty()) {
            result.bodyComplete = head.status != 200 || complete;
            result.head = std::move(head);
            return result;
        }
        if (++redirects > kMaxRedirects) return HttpFetchResult();
        HttpTarget next;
        if (!resolveLocation(current, *location, &next)) return HttpFetchResult();
        if (current.secure && !next.secure) return HttpFetchResult();
        current = next;
    }
}

}  // namespace tovi
