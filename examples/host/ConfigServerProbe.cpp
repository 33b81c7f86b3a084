#include "ConfigServerProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovi::host {

namespace {

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isIpv6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string timeoutText() {
    return "no answer within " + std::to_string(ConfigServerProbe::kTimeoutSeconds) + " s";
}

// Owns one socket.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// 1 ready, 0 time-out, -1 failure (errno set).
int waitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, ConfigServerProbe::kTimeoutSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

// Connects within the time-out; on failure fills problem and returns false.
bool connectTo(int fd, const addrinfo& address, std::string* problem) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        *problem = lowerCase(std::strerror(errno));
        return false;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) {
        *problem = lowerCase(std::strerror(errno));
        return false;
    }
    int ready = waitFor(fd, POLLOUT);
    if (ready == 0) {
        *problem = timeoutText();
        return false;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        *problem = lowerCase(std::strerror(error));
        return false;
    }
    return true;
}

bool sendAll(int fd, const std::string& data, std::string* problem) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd, POLLOUT) > 0) continue;
            *problem = timeoutText();
            return false;
        }
        *problem = lowerCase(std::strerror(errno));
        return false;
    }
    return true;
}

// Reads up to the end of the status line; false with problem set when none comes.
bool readStatusLine(int fd, std::string* line, std::string* problem) {
    std::string received;
    while (received.find("\r\n") == std::string::npos && received.size() < 1024) {
        int ready = waitFor(fd, POLLIN);
        if (ready == 0) {
            *problem = timeoutText();
            return false;
        }
        char buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            *problem = lowerCase(std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    size_t end = received.find("\r\n");
    if (end == std::string::npos) {
        *problem = "the server closed the connection without an answer";
        return false;
    }
    *line = received.substr(0, end);
    return true;
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line is no status line.
int statusOf(const std::string& line) {
    if (line.compare(0, 5, "HTTP/") != 0) return 0;
    size_t space = line.find(' ');
    if (space == std::string::npos || line.size() < space + 4) return 0;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

}  // namespace

bool ServerUrl::parse(const std::string& url, ServerUrl* result) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '@') return false;
    }
    ServerUrl parsed;
    std::string rest;
    if (url.compare(0, 7, "http://") == 0) {
        parsed.scheme = "http";
        parsed.port = 80;
        rest = url.substr(7);
    } else if (url.compare(0, 8, "https://") == 0) {
        parsed.scheme = "https";
        parsed.port = 443;
        rest = url.substr(8);
    } else {
        return false;
    }
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    parsed.path = slash == std::string::npos ? "" : rest.substr(slash);
    while (!parsed.path.empty() && parsed.path.back() == '/') parsed.path.pop_back();

    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos || close == 1) return false;
        parsed.host = authority.substr(1, close - 1);
        for (char c : parsed.host) {
            if (!isIpv6Char(c)) return false;
        }
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
    } else {
        size_t colon = authority.find(':');
        parsed.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
        for (char c : parsed.host) {
            if (!isNameChar(c)) return false;
        }
    }
    if (parsed.host.empty()) return false;
    if (!port.empty()) {
        if (port.size() > 5) return false;
        int number = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535) return false;
        parsed.port = number;
    }
    *result = parsed;
    return true;
}

std::string ConfigServerProbe::encodeSegment(const std::string& segment) {
    static const char kHex[] = "0123456789ABCDEF";
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    std::string encoded;
    for (char c : segment) {
        if (isNameChar(c)) {
            encoded += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string ConfigServerProbe::treePath(const ServerUrl& base, const std::string& appId, const std::string& target,
                                        const std::string& env) {
    // The library hands "test" on as "1", and the client names "1" "test" again.
    const std::string environment = env == "1" ? "test" : env;
    return base.path + "/" + encodeSegment(appId) + "/" + encodeSegment(target) + "/" + encodeSegment(environment) +
           "/all.json";
}

ProbeResult ConfigServerProbe::probe(const ServerUrl& base, const std::string& path) {
    ProbeResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string port = std::to_string(base.port);
    int resolved = ::getaddrinfo(base.host.c_str(), port.c_str(), &hints, &addresses);
    if (resolved != 0) {
        result.problem = lowerCase(::gai_strerror(resolved));
        return result;
    }

    std::string problem = "no address";
    int connected = -1;
    for (addrinfo* address = addresses; address != nullptr && connected < 0; address = address->ai_next) {
        int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            problem = lowerCase(std::strerror(errno));
            continue;
        }
        if (connectTo(fd, *address, &problem)) {
            connected = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(addresses);
    if (connected < 0) {
        result.problem = problem;
        return result;
    }
    Socket socket(connected);
    if (base.scheme == "https") {
        result.outcome = ProbeResult::Outcome::Answered;
        return result;
    }

    const bool ipv6 = base.host.find(':') != std::string::npos;
    const std::string hostHeader = (ipv6 ? "[" + base.host + "]" : base.host) + ":" + port;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader +
                                "\r\nUser-Agent: tovi-host\r\nConnection: close\r\n\r\n";
    std::string statusLine;
    if (!sendAll(socket.fd(), request, &result.problem) ||
        !readStatusLine(socket.fd(), &statusLine, &result.problem)) {
        return result;
    }
    result.httpStatus = statusOf(statusLine);
    if (result.httpStatus == 0) {
        result.problem = "the server's answer is not HTTP";
        return result;
    }
    result.outcome = ProbeResult::Outcome::Answered;
    return result;
}

}  // namespace tovi::host
