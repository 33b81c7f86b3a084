#pragma once

#include <cstdint>
#include <string>

namespace dalva {

// What one GET brought back. received is false when no response came (connection, TLS, time-out,
// redirect loop, aborted); status and body are then meaningless.
struct TransportResponse {
    bool received = false;
    int32_t status = 0;
    std::string body;
    // When nothing was received: why, for the log ("TLS handshake: certificate has expired", "read
    // timed out"...). Never holds a URL's query or user information; may be empty.
    std::string failure;
};

// How a service reaches its server. One service owns one transport and calls Get from its worker
// thread only; Abort may come from any thread.
class ITransport {
public:
    virtual ~ITransport();
    // Fetches the URL (following redirects); blocks until the response, a failure or Abort.
    virtual TransportResponse Get(const std::string& url) = 0;
    // Ends a Get under way at once, and makes every later Get fail at once.
    virtual void Abort() = 0;
};

}  // namespace dalva
