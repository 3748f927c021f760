// The TCP test on Windows: an IPv4 connect with a 700 ms time-out that the
// end of the session cuts short. Nothing is sent; the connection is closed
// at once. Each test runs its own small io_context on the calling worker
// thread.
#include "probe/tcp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

ProbeResult tcpProbe(const SessionContext& context, Address address, std::uint16_t port) {
    if (port == 0) return {};
    const asio::ip::address_v4 ip(address);
    boost::system::error_code ec;

    asio::io_context io(1);
    tcp::socket socket(io);
    asio::steady_timer deadline(io, probeTimeout);
    bool connected = false;

    socket.async_connect(tcp::endpoint(ip, port),
                         [&](const boost::system::error_code& error) {
                             connected = !error;
                             deadline.cancel();
                         });
    deadline.async_wait([&](const boost::system::error_code& error) {
        if (!error) socket.close(ec);  // time-out: abandon the attempt
    });
    {
        // Declared after the socket and the timer so that it is gone (and
        // any callback under way has finished) before they are destroyed.
        auto stopped = context.onCancel([&] {
            asio::post(io, [&] {
                boost::system::error_code ignored;
                socket.close(ignored);
                deadline.cancel();
            });
        });
        if (context.done()) return {};
        io.run();
    }
    socket.close(ec);
    return {connected, std::nullopt};
}
