#include "http_server.hpp"

#include "web.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

// Threads serving connections. Handlers are short; label saves, which wait
// for the disk, run on a thread of their own (see waitsOnDisk).
constexpr int connectionThreads = 2;
constexpr std::size_t readChunk = 8192;
// Closing a socket with unread input makes the system reset the connection,
// which can destroy an answer the client has not read yet (an oversized
// body refused before it was read, say). So the service stops sending,
// then reads and discards for a short while before it closes.
constexpr std::chrono::milliseconds lingerTime{500};
// Caps the input thrown away while lingering; at 8192 bytes per read that takes at least 512
// reads.
constexpr std::size_t lingerBytes = 4 * 1024 * 1024;

// Copies the method, the target, every header field in order, the body and the peer address, so
// the Web handler works on this copy alone.
Request toRequest(const http::request<http::string_body>& msg, std::string peer) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
    req.body = msg.body();
    req.peer = std::move(peer);
    return req;
}

// Content-Length always gives the content's full size, also for HEAD, whose body stays empty; a
// shared body is copied into the message, an owned one moved.
http::response<http::string_body> toWire(Response&& res, bool head, unsigned version) {
    http::response<http::string_body> msg;
    msg.version(version);
    msg.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) msg.insert(name, value);
    msg.set(http::field::content_length, std::to_string(res.content().size()));
    if (!head) msg.body() = res.shared ? std::string(*res.shared) : std::move(res.body);
    return msg;
}

asio::awaitable<void> writeRaw(beast::tcp_stream& stream, std::string_view text) {
    beast::error_code ec;
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

bool isFatalAcceptError(const beast::error_code& ec) {
    // Running out of descriptors or a connection reset before it was taken
    // are passing troubles; anything else ends serving.
    return !(ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
             ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
             ec == asio::error::no_memory || ec == asio::error::interrupted ||
             ec == asio::error::try_again || ec == asio::error::would_block);
}

}  // namespace

// The io context runs the acceptor and every connection; the one-thread disk pool runs disk-bound
// handlers one at a time, away from the connection threads; failure keeps the accept error that
// ended serving.
struct HttpServer::State {
    asio::io_context io{connectionThreads};
    asio::thread_pool disk{1};
    std::optional<tcp::acceptor> acceptor;
    Status failure;

    asio::awaitable<void> connection(tcp::socket socket, const Web& web, ServerTimeouts t);
    asio::awaitable<void> acceptLoop(const Web& web, ServerTimeouts t);
};

asio::awaitable<void> HttpServer::State::connection(tcp::socket socket, const Web& web, ServerTimeouts t) {
    beast::error_code peerError;
    const auto remote = socket.remote_endpoint(peerError);
    const std::string peerAddress = peerError ? std::string() : remote.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool first = true;
    for (;;) {
        // Wait for a request to begin: the header time-out on a new
        // connection, the idle time-out between requests.
        if (buffer.size() == 0) {
            stream.expires_after(first ? t.headers : t.idle);
            std::size_t n = co_await stream.async_read_some(buffer.prepare(readChunk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            buffer.commit(n);
        }
        first = false;
        // Taken once the first bytes are in, so the header and request deadlines count from the
        // request's start; leftover bytes of a pipelined request skip the wait.
        const auto begun = steady::now();

        http::request_parser<http::string_body> parser;
        // The body limit is applied once the headers are in, so that an
        // oversized body still gets its handler's answer.
        parser.body_limit(boost::none);
        stream.expires_at(begun + t.headers);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Oversized headers get 431; a time-out, or a peer that closed or reset, gets no
            // answer; any other parse error gets 400. Each case ends the connection.
            if (ec == http::error::header_limit) {
                co_await writeRaw(stream,
                                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                                  "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
            } else if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
                       ec != asio::error::eof && ec != asio::error::connection_reset) {
                co_await writeRaw(stream,
                                  "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                  "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
            }
            break;
        }
        const auto headersDone = steady::now();

        bool tooLarge = false;
        auto& header = parser.get();
        // A declared length above the limit, such as 3 MiB against 2 MiB, marks the request too
        // large without reading the body; the handler still answers, and the unread body is
        // drained while lingering.
        if (auto length = parser.content_length(); length && *length > requestBodyLimit) {
            tooLarge = true;
        } else if (!parser.is_done()) {
            parser.body_limit(requestBodyLimit);
            // 100 Continue is sent only for a body that will be read, so a refused client is never
            // asked to send it.
            if (beast::iequals(header[http::field::expect], "100-continue")) {
                stream.expires_at(begun + t.request);
                co_await writeRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            stream.expires_at(begun + t.request);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            // A body with no declared length that grows past the limit is flagged the same way as
            // a declared one.
            if (ec == http::error::body_limit) {
                tooLarge = true;
            } else if (ec) {
                break;  // time-out or a broken body: drop the connection
            }
        }

        Request req = toRequest(parser.get(), peerAddress);
        req.bodyTooLarge = tooLarge;
        Response res;
        // The handler runs on the disk thread, and the coroutine returns to the connection's
        // executor before touching the socket again, so connection threads never wait on the disk.
        if (web.waitsOnDisk(req)) {
            co_await asio::post(disk, asio::use_awaitable);
            res = web.handle(req);
            co_await asio::post(stream.get_executor(), asio::use_awaitable);
        } else {
            res = web.handle(req);
        }

        // A too-large request always ends the connection, since the rest of its body may still be
        // in the stream.
        const bool keepAlive = parser.get().keep_alive() && !res.close && !tooLarge;
        auto msg = toWire(std::move(res), req.method == "HEAD", parser.get().version());
        msg.keep_alive(keepAlive);
        // The write must finish within t.response of the headers' end: with the defaults, headers
        // done at 1 s leave until 13 s.
        stream.expires_at(headersDone + t.response);
        co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keepAlive) break;
    }
    // After the send side is shut, input is read and discarded until the peer closes, an error
    // occurs, lingerTime passes or lingerBytes are reached; a failed shutdown skips this drain.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        stream.expires_after(lingerTime);
        std::size_t discarded = 0;
        while (discarded < lingerBytes) {
            buffer.clear();
            discarded += co_await stream.async_read_some(buffer.prepare(readChunk),
                                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
    }
    stream.socket().close(ec);
}

// A passing accept error is retried after a 10 ms pause so the loop does not spin; a fatal one is
// kept in failure and stops io, which ends every run call in serve.
asio::awaitable<void> HttpServer::State::acceptLoop(const Web& web, ServerTimeouts t) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (isFatalAcceptError(ec)) {
                failure = Error{ec.message()};
                io.stop();
                co_return;
            }
            asio::steady_timer pause(io, std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        asio::co_spawn(io, connection(std::move(socket), web, t), asio::detached);
    }
}

HttpServer::HttpServer() : state_(std::make_unique<State>()) {}

HttpServer::~HttpServer() {
    state_->io.stop();
    state_->disk.join();
}

Status HttpServer::bind(unsigned short port) {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    tcp::acceptor acceptor(state_->io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
#ifdef _WIN32
        // Never share the port with another process.
        using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
        acceptor.set_option(exclusive(true), ec);
#else
        // Allow a restart while old connections linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{"listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + ec.message()};
    state_->acceptor.emplace(std::move(acceptor));
    return {};
}

void HttpServer::close() {
    beast::error_code ec;
    if (state_->acceptor) state_->acceptor->close(ec);
}

// Runs io on the calling thread plus connectionThreads − 1 more, then closes the acceptor. It
// never returns success: it gives the recorded failure, or "http: Server closed" when none was
// recorded.
Status HttpServer::serve(const Web& web, ServerTimeouts timeouts) {
    asio::co_spawn(state_->io, state_->acceptLoop(web, timeouts), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 1; i < connectionThreads; ++i) threads.emplace_back([this] { state_->io.run(); });
    state_->io.run();
    for (auto& th : threads) th.join();
    close();
    return state_->failure.ok() ? Status(Error{"http: Server closed"}) : state_->failure;
}
