// The echo layer on Linux and macOS: an ICMP datagram ("ping") socket, or a
// raw ICMP socket when the process may open one and ping sockets are not
// allowed. Replies are matched by sequence number and source address (and
// identifier on a raw socket, which sees every ICMP packet of the host), so
// that concurrent pings never take each other's replies.
#include "probe/echo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace echo {

struct Handle {
    int fd = -1;
    bool raw = false;        // a raw socket delivers the IP header too
    std::uint16_t ident = 0;  // our identifier (a ping socket rewrites it on Linux)
};

namespace {

constexpr unsigned char echoRequest = 8;
constexpr unsigned char echoReply = 0;
constexpr std::size_t headerSize = 8;
constexpr std::size_t replyBuffer = 1500;

// One sequence number per ping of the process, so that two pings to the
// same address never answer for each other.
std::atomic<std::uint16_t> nextSequence{static_cast<std::uint16_t>(std::random_device{}())};

std::uint16_t checksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (size % 2) sum += std::uint32_t(data[size - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

int openSocket(int type) {
    int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

Handle* open() {
    auto* h = new Handle;
    h->ident = static_cast<std::uint16_t>(std::random_device{}());
    h->fd = openSocket(SOCK_DGRAM);
    if (h->fd < 0) {
        h->fd = openSocket(SOCK_RAW);
        h->raw = true;
    }
    if (h->fd < 0) {
        delete h;
        return nullptr;
    }
    return h;
}

Outcome sendFailure(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return Outcome::accessDenied;
        case EINVAL:
            return Outcome::invalidParameter;
        case EOPNOTSUPP:
        case EAFNOSUPPORT:
        case EPROTONOSUPPORT:
            return Outcome::notSupported;
        default:
            return Outcome::otherFailure;  // unreachable network, no buffer space, ...
    }
}

// Whether a received packet is the success reply to our request.
bool isOurReply(const Handle& h, const unsigned char* p, std::size_t size, std::uint16_t sequence) {
    bool hasIpHeader = h.raw;
#ifdef __APPLE__
    hasIpHeader = true;  // macOS delivers the IP header on ping sockets too
#endif
    if (hasIpHeader) {
        if (size < 20 || (p[0] >> 4) != 4) return false;
        std::size_t ipHeader = std::size_t(p[0] & 0x0F) * 4;
        if (ipHeader < 20 || size < ipHeader) return false;
        p += ipHeader;
        size -= ipHeader;
    }
    if (size < headerSize) return false;
    if (p[0] != echoReply || p[1] != 0) return false;  // unreachable reports and the like
    std::uint16_t ident = std::uint16_t(p[4] << 8 | p[5]);
    std::uint16_t seq = std::uint16_t(p[6] << 8 | p[7]);
    if (seq != sequence) return false;
#ifdef __linux__
    if (h.raw && ident != h.ident) return false;  // a Linux ping socket picks its own identifier
#else
    if (ident != h.ident) return false;
#endif
    return true;
}

Outcome send(Handle* h, Address destination, const std::array<unsigned char, 8>& data,
             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::uint16_t sequence = nextSequence.fetch_add(1);

    unsigned char packet[headerSize + 8] = {echoRequest, 0, 0, 0,
                                            static_cast<unsigned char>(h->ident >> 8),
                                            static_cast<unsigned char>(h->ident),
                                            static_cast<unsigned char>(sequence >> 8),
                                            static_cast<unsigned char>(sequence)};
    std::memcpy(packet + headerSize, data.data(), data.size());
    std::uint16_t sum = checksum(packet, sizeof packet);  // a ping socket fills it in itself
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(destination);
    if (::sendto(h->fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return sendFailure(errno);

    unsigned char buffer[replyBuffer];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Outcome::noReply;
        pollfd wait{h->fd, POLLIN, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Outcome::noReply;
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        ssize_t got = ::recvfrom(h->fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromSize);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return Outcome::noReply;
        }
        if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != destination) continue;  // elsewhere
        if (isOurReply(*h, buffer, static_cast<std::size_t>(got), sequence)) return Outcome::reply;
    }
}

void close(Handle* h) {
    if (!h) return;
    if (h->fd >= 0) ::close(h->fd);
    delete h;
}

const Layer layer{open, send, close};

}  // namespace

const Layer& native() { return layer; }

}  // namespace echo
