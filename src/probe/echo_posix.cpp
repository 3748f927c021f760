// The echo layer on Linux and macOS: one ICMP socket for the whole process,
// an ICMP datagram ("ping") socket, or a raw ICMP socket when the process may
// open one and ping sockets are not allowed. It belongs to the probe loop:
// every ping is sent from the loop's thread, and the replies are read there
// and matched to their pings by source address and sequence number.
//
// One socket rather than one per ping: a raw socket receives a copy of
// every ICMP packet of the host, so the kernel filters this one down to our
// identifier and each reply is read once. Time-outs are handled only after
// reading whatever is already queued, so a reply that arrived in time always
// counts, however many pings are under way.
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

#include "probe/loop.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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

class EchoSocket {
public:
    using Done = std::function<void(Outcome)>;
    using Data = std::array<unsigned char, 8>;

    EchoSocket(boost::asio::io_context& loop, int fd, bool raw, std::uint16_t ident)
        : fd_(fd),
          raw_(raw),
          ident_(ident),
          readable_(loop, fd),
          deadlines_({.collect = [this] { drain(); },
                      .waiting =
                          [this](std::uint64_t key, Clock::time_point deadline) {
                              auto it = waiting_.find(key);
                              return it != waiting_.end() && it->second.deadline == deadline;
                          },
                      .expire = [this](std::uint64_t key) { answer(key, Outcome::noReply); }}) {
        awaitReplies();
    }

    // From any thread; the ping itself starts on the loop's thread.
    void start(Address destination, const Data& data, std::chrono::milliseconds timeout, Done done) {
        probe::onLoop([this, destination, data, timeout, done = std::move(done)]() mutable {
            begin(destination, data, timeout, std::move(done));
        });
    }

private:
    using Clock = probe::Deadlines::Clock;
    struct Pending {
        Clock::time_point deadline;
        Done done;
    };

    static std::uint64_t keyOf(Address address, std::uint16_t sequence) {
        return (std::uint64_t(address) << 16) | sequence;
    }

    // On the loop's thread from here on: nothing below needs a lock.
    void begin(Address destination, const Data& data, std::chrono::milliseconds timeout, Done done) {
        // One sequence number per ping of the process, so that two pings
        // to the same address never answer for each other.
        std::uint16_t sequence = nextSequence_++;
        while (waiting_.count(keyOf(destination, sequence))) sequence = nextSequence_++;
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
        if (::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            done(sendFailure(errno));
            return;
        }
        const auto deadline = Clock::now() + timeout;
        waiting_.emplace(key, Pending{deadline, std::move(done)});
        // A ping whose time is up gets no reply; but the queue is read
        // first, since whatever is in it arrived in time.
        deadlines_.add(key, deadline);
    }

    // Ends the wait of `key` with `outcome`.
    void answer(std::uint64_t key, Outcome outcome) {
        auto it = waiting_.find(key);
        if (it == waiting_.end()) return;  // late, or not for us
        Done done = std::move(it->second.done);
        waiting_.erase(it);
        done(outcome);  // may send the next ping at once
    }

    // Always under way, so that no reply is ever left unread.
    void awaitReplies() {
        readable_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code) {
            drain();
            awaitReplies();
        });
    }

    // Reads every reply queued now and hands each to its ping.
    void drain() {
        unsigned char buffer[replyBuffer];
        for (int errors = 0; errors < 8;) {
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                     &fromSize);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // nothing more queued
                // A pending error report is handed out once: replies may
                // still be queued behind it.
                ++errors;
                continue;
            }
            errors = 0;
            if (from.sin_family != AF_INET) continue;
            auto sequence = sequenceOf(buffer, static_cast<std::size_t>(got));
            if (!sequence) continue;
            answer(keyOf(ntohl(from.sin_addr.s_addr), *sequence), Outcome::reply);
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
    const bool raw_;             // a raw socket delivers the IP header too
    const std::uint16_t ident_;  // our identifier (a Linux ping socket rewrites it)
    boost::asio::posix::stream_descriptor readable_;  // tells the loop when replies are queued
    std::uint16_t nextSequence_ = static_cast<std::uint16_t>(std::random_device{}());
    std::unordered_map<std::uint64_t, Pending> waiting_;  // by address and sequence
    probe::Deadlines deadlines_;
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
    bool forced = false;
#ifdef SO_RCVBUFFORCE
    forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;  // past the system's limit, as root
#endif
    if (!forced) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // up to the system's limit
    if (raw) filterOnIdentifier(fd, ident);

    // Kept for the life of the process, like the loop it belongs to.
    shared.socket = new EchoSocket(probe::loop(), fd, raw, ident);
    return &shared;
}

void start(Handle* h, Address destination, const std::array<unsigned char, 8>& data,
           std::chrono::milliseconds timeout, std::function<void(Outcome)> done) {
    if (!h->socket) {
        done(Outcome::accessDenied);
        return;
    }
    h->socket->start(destination, data, timeout, std::move(done));
}

// The blocking form, for callers that have a thread to spare.
Outcome send(Handle* h, Address destination, const std::array<unsigned char, 8>& data,
             std::chrono::milliseconds timeout) {
    auto outcome = std::make_shared<std::promise<Outcome>>();
    auto arrived = outcome->get_future();
    start(h, destination, data, timeout, [outcome](Outcome o) { outcome->set_value(o); });
    return arrived.get();
}

void close(Handle*) {}  // the socket stays open for the next ping

const Layer layer{open, send, close, start};

}  // namespace

const Layer& native() { return layer; }

}  // namespace echo
