// The TCP test on Linux and macOS: a non-blocking IPv4 connect, one poll
// of at most 700 ms, and a close. A stopped session shuts the socket down,
// which ends the wait at once. The connection is closed with a reset, so
// that 512 probes a second leave no TIME_WAIT sockets behind on the site PC.
#include "probe/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool connected(int fd, const SessionContext& context) {
    const auto deadline = std::chrono::steady_clock::now() + probeTimeout;
    // Cuts the wait short: shutting down a connecting socket aborts the
    // attempt and wakes the poll below.
    auto stopped = context.onCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
    while (!context.done()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLOUT, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return false;
        return error == 0 && !context.done();
    }
    return false;
}

}  // namespace

ProbeResult tcpProbe(const SessionContext& context, const std::string& address, std::int64_t port) {
    in_addr ip{};
    if (::inet_pton(AF_INET, address.c_str(), &ip) != 1 || port < 1 || port > 65535) return {};

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = ip;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    bool up = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        up = true;  // at once, as on loopback
    else if (errno == EINPROGRESS)
        up = connected(fd, context);

    if (up) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
    return {up, std::nullopt};
}
