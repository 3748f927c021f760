// The TCP test on Linux and macOS: a non-blocking IPv4 connect watched by
// the probe loop for at most 700 ms; a stopped session cuts the wait short.
// A made connection is ended with a reset, so that 512 probes a second
// leave no TIME_WAIT sockets behind on the site PC.
//
// On Linux the connecting sockets sit in one epoll set, which the loop
// watches, and are used again, attempt after attempt: an attempt costs a
// connect and a disconnect, and one wait serves every attempt that ends at
// the same time. Elsewhere each attempt has a socket of its own, watched by
// the loop on its own.
#include "probe/tcp.hpp"

#include "probe/loop.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/epoll.h>
#endif

#include <cerrno>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

using boost::asio::ip::tcp;

// A socket ready to connect, or -1.
int openSocket() {
#ifdef SOCK_NONBLOCK
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
#endif
}

using Cancellation = std::stop_callback<std::function<void()>>;

// Ends a connection: with a reset when it was made.
void closeAttempt(int fd, bool connected) {
    if (connected) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
}

enum class Connect { made, underWay, failed };

// Starts a socket's connect. On loopback it may be made at once.
Connect connectTo(int fd, in_addr ip, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = ip;
    to.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return Connect::made;
    return errno == EINPROGRESS ? Connect::underWay : Connect::failed;
}

// Opens a socket and starts its connect. Returns the socket while the
// connect is under way; otherwise -1, with `up` telling whether it was made
// at once (and then already closed) or failed.
int startConnect(in_addr ip, std::uint16_t port, bool& up) {
    up = false;
    int fd = openSocket();
    if (fd < 0) return -1;
    const Connect started = connectTo(fd, ip, port);
    if (started == Connect::underWay) return fd;
    up = started == Connect::made;
    closeAttempt(fd, up);
    return -1;
}

#ifdef __linux__
// Ends a socket's connection or attempt and leaves it ready to connect
// again: a made connection is reset, and the local port is freed.
bool disconnect(int fd) {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    return ::connect(fd, &none, sizeof none) == 0;
}
#endif

// One connection attempt under way, watched on its own: owned by the
// loop's handlers and, while the session may still stop it, by its
// cancellation.
class Attempt : public std::enable_shared_from_this<Attempt> {
public:
    Attempt(SessionContext context, ProbeDone done)
        : context_(std::move(context)), done_(std::move(done)), socket_(probe::loop()), timer_(probe::loop()) {}

    // On the loop's thread.
    void begin(in_addr ip, std::uint16_t port) {
        if (context_.done()) return finish(false);  // a stopped session makes no attempt
        bool up = false;
        int fd = startConnect(ip, port, up);
        if (fd < 0) return finish(up);
        boost::system::error_code error;
        socket_.assign(tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return finish(false);
        }

        auto self = shared_from_this();
        socket_.async_wait(tcp::socket::wait_write, [self](boost::system::error_code e) {
            if (e) return;  // the attempt ended otherwise
            int result = 0;
            socklen_t size = sizeof result;
            const bool up = ::getsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_ERROR, &result, &size) == 0 &&
                            result == 0 && !self->context_.done();
            self->finish(up);
        });
        timer_.expires_after(probeTimeout);
        timer_.async_wait([self](boost::system::error_code e) {
            if (!e) self->finish(false);
        });
        std::weak_ptr<Attempt> weak = self;
        stopped_.reset(new auto(context_.onCancel(std::function<void()>([weak] {
            if (auto attempt = weak.lock())
                boost::asio::post(probe::loop(), [attempt] { attempt->finish(false); });
        }))));
    }

private:
    void finish(bool up) {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        if (socket_.is_open()) {
            // Ends the wait for the connect too.
            closeAttempt(socket_.release(), up);
        }
        stopped_.reset();
        ProbeDone done = std::move(done_);
        done(ProbeResult{up, std::nullopt});
    }

    const SessionContext context_;
    ProbeDone done_;
    tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::unique_ptr<Cancellation> stopped_;
    bool finished_ = false;
};

#ifdef __linux__

// Every attempt under way, over sockets that are kept and used again. Each
// socket sits in one epoll set, which the loop watches, for as long as it
// lives; an attempt costs a connect, and a disconnect (`connect` to
// AF_UNSPEC) that resets a made connection just as a close would and frees
// the local port. The set is edge-triggered: when it is read, each socket's
// events are those of its state at that moment, so a wake-up left over from
// a socket's earlier attempt shows either nothing (a connect under way) or
// the end of the attempt it has now.
class Connector {
public:
    using Clock = probe::Deadlines::Clock;

    // The process's one, or null when no epoll set can be had.
    static Connector* shared() {
        static Connector* const made = [] () -> Connector* {
            int set = ::epoll_create1(EPOLL_CLOEXEC);
            return set < 0 ? nullptr : new Connector(set);  // kept for the life of the process
        }();
        return made;
    }

    // On the loop's thread.
    void begin(const SessionContext& context, in_addr ip, std::uint16_t port, ProbeDone done) {
        if (context.done()) return done(ProbeResult{});  // a stopped session makes no attempt
        const std::size_t slot = takeSocket();
        if (slot == noSocket) return done(ProbeResult{});
        const Connect started = connectTo(sockets_[slot].fd, ip, port);
        if (started != Connect::underWay) {
            putBack(slot);
            return done(ProbeResult{started == Connect::made, std::nullopt});
        }
        const std::uint64_t key = ++lastKey_;
        sockets_[slot].attempt = key;
        const auto deadline = Clock::now() + probeTimeout;
        auto& pending = waiting_.emplace(key, Pending{slot, deadline, context, std::move(done), nullptr}).first->second;
        pending.stopped.reset(new auto(context.onCancel(std::function<void()>([this, key] {
            boost::asio::post(probe::loop(), [this, key] { finish(key, false); });
        }))));
        deadlines_.add(key, deadline);
    }

private:
    static constexpr std::size_t noSocket = static_cast<std::size_t>(-1);
    // More idle sockets than this are closed, not kept.
    static constexpr std::size_t keptIdle = 128;

    struct Socket {
        int fd;
        std::uint64_t attempt;  // the attempt under way on it, or 0
    };
    struct Pending {
        std::size_t slot;
        Clock::time_point deadline;
        SessionContext context;
        ProbeDone done;
        std::unique_ptr<Cancellation> stopped;
    };

    explicit Connector(int set)
        : set_(set),
          ready_(probe::loop(), set),
          deadlines_({.collect = [this] { collect(); },
                      .waiting =
                          [this](std::uint64_t key, Clock::time_point deadline) {
                              auto it = waiting_.find(key);
                              return it != waiting_.end() && it->second.deadline == deadline;
                          },
                      .expire = [this](std::uint64_t key) { finish(key, false); }}) {
        awaitEnds();
    }

    // An idle socket in the set, made when none is left; `noSocket` when
    // none can be made.
    std::size_t takeSocket() {
        if (!idle_.empty()) {
            const std::size_t slot = idle_.back();
            idle_.pop_back();
            return slot;
        }
        const int fd = openSocket();
        if (fd < 0) return noSocket;
        const std::size_t slot = freeSlots_.empty() ? sockets_.size() : freeSlots_.back();
        epoll_event watch{};
        watch.events = EPOLLOUT | EPOLLET;
        watch.data.u64 = slot;
        if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &watch) < 0) {
            ::close(fd);
            return noSocket;
        }
        if (slot == sockets_.size())
            sockets_.push_back({fd, 0});
        else {
            freeSlots_.pop_back();
            sockets_[slot] = {fd, 0};
        }
        return slot;
    }

    // Ends whatever the socket was doing and keeps it for the next attempt.
    void putBack(std::size_t slot) {
        Socket& socket = sockets_[slot];
        socket.attempt = 0;
        if (disconnect(socket.fd) && idle_.size() < keptIdle) {
            idle_.push_back(slot);
            return;
        }
        ::close(socket.fd);  // which takes it out of the set
        socket.fd = -1;
        freeSlots_.push_back(slot);
    }

    // Always under way: the set turns readable when any attempt has ended.
    void awaitEnds() {
        ready_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code) {
            collect();
            awaitEnds();
        });
    }

    // Every attempt that has ended by now: writable means connected, unless
    // an error or hang-up came with it (refused, unreachable, reset).
    void collect() {
        epoll_event ended[64];
        std::uint64_t attempts[64];
        int n;
        do {
            n = ::epoll_wait(set_, ended, 64, 0);
            // Each socket's events belong to the attempt it had when the set
            // was read; an idle one, put to use by a result handled before
            // its turn, must not end its new attempt with its old events.
            for (int i = 0; i < n; ++i) attempts[i] = sockets_[ended[i].data.u64].attempt;
            for (int i = 0; i < n; ++i)
                if (attempts[i] != 0) finish(attempts[i], (ended[i].events & (EPOLLERR | EPOLLHUP)) == 0);
        } while (n == 64);
    }

    void finish(std::uint64_t key, bool connected) {
        auto it = waiting_.find(key);
        if (it == waiting_.end()) return;  // ended already
        Pending pending = std::move(it->second);
        waiting_.erase(it);
        const bool up = connected && !pending.context.done();
        putBack(pending.slot);
        pending.stopped.reset();
        pending.done(ProbeResult{up, std::nullopt});  // may begin the next attempt at once
    }

    const int set_;
    boost::asio::posix::stream_descriptor ready_;
    std::vector<Socket> sockets_;          // by slot, as the set knows them
    std::vector<std::size_t> idle_;        // slots of sockets kept for the next attempt
    std::vector<std::size_t> freeSlots_;   // slots whose socket was closed
    std::unordered_map<std::uint64_t, Pending> waiting_;
    std::uint64_t lastKey_ = 0;
    probe::Deadlines deadlines_;
};

#endif

in_addr ipOf(Address address) {
    in_addr ip{};
    ip.s_addr = htonl(address);
    return ip;
}

}  // namespace

void startTcpProbeOnItsOwn(const SessionContext& context, Address address, std::uint16_t port, ProbeDone done) {
    if (port == 0) return done(ProbeResult{});
    auto attempt = std::make_shared<Attempt>(context, std::move(done));
    probe::onLoop([attempt, ip = ipOf(address), port] { attempt->begin(ip, port); });
}

void startTcpProbe(const SessionContext& context, Address address, std::uint16_t port, ProbeDone done) {
#ifdef __linux__
    if (port == 0) return done(ProbeResult{});
    Connector* connector = Connector::shared();
    if (!connector) return startTcpProbeOnItsOwn(context, address, port, std::move(done));
    probe::onLoop([connector, context, ip = ipOf(address), port, done = std::move(done)]() mutable {
        connector->begin(context, ip, port, std::move(done));
    });
#else
    startTcpProbeOnItsOwn(context, address, port, std::move(done));
#endif
}

ProbeResult tcpProbe(const SessionContext& context, Address address, std::uint16_t port) {
    return waitForResult([&](ProbeDone done) { startTcpProbe(context, address, port, std::move(done)); });
}
