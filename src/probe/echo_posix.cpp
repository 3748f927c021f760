// The echo layer on Linux and macOS: one ICMP socket for the whole process,
// an ICMP datagram ("ping") socket, or a raw ICMP socket when the process may
// open one and ping sockets are not allowed. Every ping sends on it and
// waits for its own reply, which a receiver thread hands over by source
// address and sequence number.
//
// Why one socket: a raw socket receives a copy of every ICMP packet of the
// host. With one raw socket per ping, every worker had to read every other
// worker's replies before finding its own, and a worker that fell behind
// (a loaded machine, 80 of them on 2 cores) lost its reply to a full
// receive queue or found it only after its time-out: an answered echo
// counted as a miss. Here the kernel filters the raw socket down to our
// identifier, the replies are read once, and a ping whose time is up first
// reads whatever is already queued, so a reply that arrived in time always
// counts.
#include "probe/echo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/filter.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace echo {

namespace {

constexpr unsigned char echoRequest = 8;
constexpr unsigned char echoReply = 0;
constexpr std::size_t headerSize = 8;
constexpr std::size_t replyBuffer = 1500;
// Room for a whole round of replies (512 of them, ~800 bytes each in the
// kernel's accounting) even if the receiver is held up for a moment.
constexpr int receiveBuffer = 1 << 20;

std::uint16_t checksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (size % 2) sum += std::uint32_t(data[size - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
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

bool isRefusal(int error) { return error == EACCES || error == EPERM; }

// Lets only echo replies with our identifier through to a raw socket, so
// the host's other ICMP traffic never reaches the process.
void filterOnIdentifier([[maybe_unused]] int fd, [[maybe_unused]] std::uint16_t ident) {
#ifdef __linux__
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                   // x = IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                    // ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, echoReply, 0, 3),     // not a reply: drop
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                    // ICMP identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ident, 0, 1),         // not ours: drop
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF),                        // keep
        BPF_STMT(BPF_RET | BPF_K, 0),                             // drop
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without the filter everything still works: replies are matched below.
    ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
#endif
}

// One ping waiting for its reply.
struct Waiter {
    std::condition_variable answered;
    bool done = false;
};

class EchoSocket {
public:
    EchoSocket(int fd, bool raw, std::uint16_t ident) : fd_(fd), raw_(raw), ident_(ident) {}

    Outcome send(Address destination, const std::array<unsigned char, 8>& data, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::uint16_t sequence = nextSequence_.fetch_add(1);
        const std::uint64_t key = keyOf(destination, sequence);

        unsigned char packet[headerSize + 8] = {echoRequest, 0, 0, 0,
                                                static_cast<unsigned char>(ident_ >> 8),
                                                static_cast<unsigned char>(ident_),
                                                static_cast<unsigned char>(sequence >> 8),
                                                static_cast<unsigned char>(sequence)};
        std::memcpy(packet + headerSize, data.data(), data.size());
        std::uint16_t sum = checksum(packet, sizeof packet);  // a ping socket fills it in itself
        packet[2] = static_cast<unsigned char>(sum >> 8);
        packet[3] = static_cast<unsigned char>(sum);

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(destination);

        Waiter waiter;
        std::unique_lock lock(mutex_);
        waiting_[key] = &waiter;  // before sending: the reply may come at once
        lock.unlock();
        if (::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            const int error = errno;
            lock.lock();
            waiting_.erase(key);
            return sendFailure(error);
        }
        lock.lock();
        if (!waiter.answered.wait_until(lock, deadline, [&] { return waiter.done; })) {
            // Time is up, but this thread may simply have been slow to get
            // here: whatever is already queued arrived in time.
            lock.unlock();
            drain();
            lock.lock();
        }
        waiting_.erase(key);  // nobody hands anything to it after this
        return waiter.done ? Outcome::reply : Outcome::noReply;
    }

    // The receiver: reads replies as they come, for the life of the process.
    void receive() {
        while (true) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            drain();
        }
    }

private:
    static std::uint64_t keyOf(Address address, std::uint16_t sequence) {
        return (std::uint64_t(address) << 16) | sequence;
    }

    // Reads every reply queued now and hands each to its waiter. One reader
    // at a time, so that when a drain ends every reply queued before it
    // began has reached its waiter.
    void drain() {
        std::lock_guard reading(reading_);
        unsigned char buffer[replyBuffer];
        while (true) {
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                     &fromSize);
            if (got < 0) {
                if (errno == EINTR) continue;
                return;  // nothing more queued (or an error report we do not use)
            }
            if (from.sin_family != AF_INET) continue;
            auto sequence = sequenceOf(buffer, static_cast<std::size_t>(got));
            if (!sequence) continue;
            std::lock_guard lock(mutex_);
            auto it = waiting_.find(keyOf(ntohl(from.sin_addr.s_addr), *sequence));
            if (it == waiting_.end()) continue;  // late, or not for us
            it->second->done = true;
            it->second->answered.notify_one();
        }
    }

    // The sequence number of a success echo reply to one of our requests.
    std::optional<std::uint16_t> sequenceOf(const unsigned char* p, std::size_t size) const {
        bool hasIpHeader = raw_;
#ifdef __APPLE__
        hasIpHeader = true;  // macOS delivers the IP header on ping sockets too
#endif
        if (hasIpHeader) {
            if (size < 20 || (p[0] >> 4) != 4) return std::nullopt;
            std::size_t ipHeader = std::size_t(p[0] & 0x0F) * 4;
            if (ipHeader < 20 || size < ipHeader) return std::nullopt;
            p += ipHeader;
            size -= ipHeader;
        }
        if (size < headerSize) return std::nullopt;
        if (p[0] != echoReply || p[1] != 0) return std::nullopt;  // unreachable reports and the like
        const std::uint16_t ident = std::uint16_t(p[4] << 8 | p[5]);
#ifdef __linux__
        const bool identChecked = raw_;  // a Linux ping socket picks its own identifier
#else
        const bool identChecked = true;
#endif
        if (identChecked && ident != ident_) return std::nullopt;
        return std::uint16_t(p[6] << 8 | p[7]);
    }

    const int fd_;
    const bool raw_;              // a raw socket delivers the IP header too
    const std::uint16_t ident_;   // our identifier (a Linux ping socket rewrites it)
    // One sequence number per ping of the process, so that two pings to the
    // same address never answer for each other.
    std::atomic<std::uint16_t> nextSequence_{static_cast<std::uint16_t>(std::random_device{}())};
    std::mutex reading_;  // held by whoever reads the socket
    std::mutex mutex_;    // guards waiting_ and every waiter's `done`
    std::unordered_map<std::uint64_t, Waiter*> waiting_;
};

int openSocket(int type) {
    int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace

// A handle is the process's echo socket, or the refusal of this computer
// to open one (so that every send says "access denied", as on Windows).
struct Handle {
    EchoSocket* socket = nullptr;
};

namespace {

Handle refused;

Handle* open() {
    static std::mutex opening;
    static Handle shared;  // once opened, kept for the life of the process
    std::lock_guard lock(opening);
    if (shared.socket) return &shared;

    const std::uint16_t ident = static_cast<std::uint16_t>(std::random_device{}());
    bool raw = false;
    int fd = openSocket(SOCK_DGRAM);
    const int pingError = errno;
    if (fd < 0) {
        fd = openSocket(SOCK_RAW);
        raw = true;
    }
    if (fd < 0) {
        // Both kinds refused for lack of rights: the same refusal as on
        // Windows. Anything else (no descriptors left, ...) means no handle.
        if (isRefusal(pingError) && isRefusal(errno)) return &refused;
        return nullptr;
    }
    const int size = receiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // capped by the system's limit
    if (raw) filterOnIdentifier(fd, ident);

    auto* socket = new EchoSocket(fd, raw, ident);
    try {
        std::thread([socket] { socket->receive(); }).detach();
    } catch (const std::system_error&) {
        delete socket;
        ::close(fd);
        return nullptr;
    }
    shared.socket = socket;
    return &shared;
}

Outcome send(Handle* h, Address destination, const std::array<unsigned char, 8>& data,
             std::chrono::milliseconds timeout) {
    if (!h->socket) return Outcome::accessDenied;
    return h->socket->send(destination, data, timeout);
}

void close(Handle*) {}  // the socket stays open for the next ping

const Layer layer{open, send, close};

}  // namespace

const Layer& native() { return layer; }

}  // namespace echo
