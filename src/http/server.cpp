// Each connection runs as one coroutine on a strand of its own, so that its
// stream, its deadline timer and its handlers never run on two threads at
// once. Every connection thread runs an event loop of its own, and a new
// connection is handed to the next loop in turn: a connection stays on one
// thread, and the threads never wake each other to go on with it.
//
// A request passes three steps: reading it (deadlines and bounds),
// answering it (the one place that decides on which threads a handler runs)
// and, when the connection ends, closing it gently.
#include "http/server.hpp"

#include "http/answers.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t readChunk = 8192;
// Room in a connection's buffer beyond the header limit: the most read at
// once, so that a body arrives in few reads.
constexpr std::size_t readAhead = 64 * 1024;
// Closing a socket with unread input makes the system reset the connection,
// which can destroy an answer the client has not read yet (an oversized
// body refused before it was read, say). So the server stops sending, then
// reads and discards for a short while before it closes.
constexpr std::chrono::milliseconds lingerTime{500};
constexpr std::size_t lingerBytes = 4 * 1024 * 1024;
// Descriptors kept free for what the program itself opens: its files and,
// in the local program, up to a hundred probe sockets.
constexpr std::size_t reservedDescriptors = 256;

bool isFatalAcceptError(const beast::error_code& ec) {
    // Running out of descriptors or a connection reset before it was taken
    // are passing troubles; anything else ends serving.
    return !(ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
             ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
             ec == asio::error::no_memory || ec == asio::error::interrupted ||
             ec == asio::error::try_again || ec == asio::error::would_block);
}

std::size_t connectionCap(std::size_t wanted) {
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
        std::size_t room = descriptors > 2 * reservedDescriptors ? descriptors - reservedDescriptors : descriptors / 2;
        wanted = std::min(wanted, room);
    }
#endif
    return std::max<std::size_t>(wanted, 1);
}

std::string endpointText(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

bool startsWithFolded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char p, char t) { return p == ((t >= 'A' && t <= 'Z') ? char(t - 'A' + 'a') : t); });
}

// A target in absolute form ("http://host:port/path") names the server in
// itself: its authority stands in for the Host header, as RFC 9112 3.2.2
// asks, so that the program's checks of Host apply to it alike.
void toOriginForm(Request& req) {
    std::string_view target = req.target;
    std::size_t schemeEnd = 0;
    if (startsWithFolded(target, "http://")) schemeEnd = 7;
    else if (startsWithFolded(target, "https://")) schemeEnd = 8;
    else return;
    std::string_view rest = target.substr(schemeEnd);
    std::size_t pathStart = rest.find_first_of("/?");
    std::string authority(rest.substr(0, pathStart));
    std::string_view tail = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    std::string path(tail.empty() || tail.front() == '?' ? "/" : "");
    path.append(tail);
    auto host = std::ranges::find_if(req.headers, [](const auto& h) { return beast::iequals(h.first, "Host"); });
    if (host != req.headers.end()) host->second = std::move(authority);
    else req.headers.emplace(req.headers.begin(), "Host", std::move(authority));
    req.target = std::move(path);
}

Request headOf(const bhttp::request_parser<bhttp::string_body>& parser, const std::string& peer) {
    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
    req.peer = peer;
    toOriginForm(req);
    return req;
}

Response plainAnswer(int status, std::string_view text) {
    Response res;
    plainText(res, status, text);
    res.close = true;
    return res;
}

// One accepted connection. The stream and buffer belong to its coroutine;
// `idle` and `idleSince` are shared with the accept loop under the server's
// mutex, so that it can pick a connection to close when at the cap.
struct Connection {
    Connection(tcp::socket socket, std::size_t bufferLimit) : stream(std::move(socket)), buffer(bufferLimit) {}
    beast::tcp_stream stream;
    // Bounded, so that no part of the framing (a header, a chunk-size line,
    // a trailer) can make it grow without end.
    beast::flat_buffer buffer;
    std::string peer;
    bool idle = false;  // shared, under the server's mutex
    steady::time_point idleSince;
    bool idleRead = false;  // on the strand only: waiting for a next request
};

// A request as read, with what the answer step needs to know about it.
struct Incoming {
    Request req;
    unsigned version = 11;
    bool keepAlive = false;
    steady::time_point headersDone;
    std::optional<Response> early;  // an answer given without the handler
};

}  // namespace

struct HttpServer::State {
    explicit State(ServerSettings s)
        : settings(std::move(s)), workers(settings.workerThreads), cap(connectionCap(settings.connectionLimit)) {
        for (int i = 0; i < std::max(1, settings.connectionThreads); ++i)
            loops.push_back(std::make_unique<asio::io_context>(1));
    }

    ServerSettings settings;
    // One per connection thread; the first also accepts.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::size_t nextLoop = 0;  // the loop the next connection goes to
    asio::thread_pool workers;
    std::optional<tcp::acceptor> acceptor;
    Status failure;
    const std::size_t cap;

    std::mutex mutex;
    std::list<std::shared_ptr<Connection>> open;

    asio::awaitable<void> acceptLoop(const HttpHandler& handler);
    asio::awaitable<void> serveConnection(std::shared_ptr<Connection> c, const HttpHandler& handler);
    asio::awaitable<std::optional<Incoming>> readRequest(Connection& c, const HttpHandler& handler,
                                                         steady::time_point begun);
    asio::awaitable<Response> answer(const HttpHandler& handler, const Request& req);
    asio::awaitable<bool> send(Connection& c, Response res, const Incoming& in, bool keepAlive);
    asio::awaitable<bool> awaitNext(Connection& c);
    // Stops sending and discards input for a short while (see lingerTime).
    asio::awaitable<void> closeGently(Connection& c);
    bool makeRoom(std::weak_ptr<Connection>& closing);
    void setIdle(Connection& c, bool idle);
    void stopLoops() {
        for (auto& loop : loops) loop->stop();
    }
};

asio::awaitable<void> HttpServer::State::serveConnection(std::shared_ptr<Connection> c, const HttpHandler& handler) {
    // The header and whole-request deadlines of the first request count from
    // the accept, those of later ones from their first byte.
    auto begun = steady::now();
    beast::error_code ec;
    auto remote = c->stream.socket().remote_endpoint(ec);
    if (!ec) c->peer = remote.address().to_string();
    bool unread = true;  // whether input may wait unread when the connection ends
    for (;;) {
        auto in = co_await readRequest(*c, handler, begun);
        if (!in) break;
        Response res;
        if (in->early) res = std::move(*in->early);
        else res = co_await answer(handler, in->req);
        const bool keepAlive = in->keepAlive && !res.close && !in->req.bodyTooLarge;
        if (!co_await send(*c, std::move(res), *in, keepAlive) || !keepAlive) break;
        if (!co_await awaitNext(*c)) {
            unread = false;  // idle: nothing sent since the last answer
            break;
        }
        begun = steady::now();
    }
    if (unread) co_await closeGently(*c);
    c->stream.socket().close(ec);
    std::lock_guard lock(mutex);
    open.remove(c);
}

asio::awaitable<std::optional<Incoming>> HttpServer::State::readRequest(Connection& c, const HttpHandler& handler,
                                                                         steady::time_point begun) {
    const ServerTimeouts& t = settings.timeouts;
    beast::error_code ec;
    Incoming in;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.headerLimit, UINT32_MAX)));
    // The body limit is applied once the headers are in, so that an
    // oversized body still gets its handler's answer.
    parser.body_limit(boost::none);
    c.stream.expires_at(begun + t.headers);
    co_await bhttp::async_read_header(c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        in.early = plainAnswer(431, "431 Request Header Fields Too Large");
        co_return in;
    }
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
        co_return std::nullopt;
    }
    if (ec) {
        in.early = plainAnswer(400, "400 Bad Request");
        co_return in;
    }
    in.headersDone = steady::now();
    in.version = parser.get().version();
    in.keepAlive = parser.get().keep_alive();
    in.req = headOf(parser, c.peer);

    if (auto refusal = handler.screen(in.req)) {
        in.early = std::move(*refusal);
        if (!parser.is_done()) in.early->close = true;  // the body is left unread
        co_return in;
    }

    if (auto length = parser.content_length(); length && *length > settings.bodyLimit) {
        in.req.bodyTooLarge = true;
    } else if (!parser.is_done()) {
        parser.body_limit(settings.bodyLimit);
        c.stream.expires_at(begun + t.request);
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> proceed(bhttp::status::continue_, in.version);
            co_await bhttp::async_write(c.stream, proceed, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return std::nullopt;
        }
        co_await bhttp::async_read(c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
            in.req.bodyTooLarge = true;
        } else if (ec == bhttp::error::buffer_overflow || ec == bhttp::error::header_limit) {
            // A chunk-size line or trailer longer than any header may be.
            in.early = plainAnswer(400, "400 Bad Request");
            co_return in;
        } else if (ec) {
            co_return std::nullopt;  // time-out or a broken body: drop the connection
        }
    }
    in.req.body = std::move(parser.get().body());
    co_return in;
}

asio::awaitable<Response> HttpServer::State::answer(const HttpHandler& handler, const Request& req) {
    if (!handler.waits(req)) co_return handler.handle(req);
    // co_spawn runs the handler on a worker thread and resumes this
    // coroutine on the connection's strand once it is done.
    co_return co_await asio::co_spawn(
        workers, [&]() -> asio::awaitable<Response> { co_return handler.handle(req); }, asio::use_awaitable);
}

asio::awaitable<bool> HttpServer::State::send(Connection& c, Response res, const Incoming& in, bool keepAlive) {
    // The body goes out from where it is held, shared bytes included: the
    // answer lives in this frame until the write is done.
    std::string_view content = res.content();
    bhttp::response<bhttp::span_body<const char>> msg;
    msg.version(in.version);
    msg.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) msg.insert(name, value);
    msg.set(bhttp::field::content_length, std::to_string(content.size()));
    if (in.req.method != "HEAD") msg.body() = {content.data(), content.size()};
    msg.keep_alive(keepAlive);
    beast::error_code ec;
    c.stream.expires_at((in.early ? steady::now() : in.headersDone) + settings.timeouts.response);
    co_await bhttp::async_write(c.stream, msg, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<bool> HttpServer::State::awaitNext(Connection& c) {
    if (c.buffer.size() > 0) co_return true;  // the next request is already here
    setIdle(c, true);
    beast::error_code ec;
    c.stream.expires_after(settings.timeouts.idle);
    c.idleRead = true;
    std::size_t n =
        co_await c.stream.async_read_some(c.buffer.prepare(readChunk), asio::redirect_error(asio::use_awaitable, ec));
    c.idleRead = false;
    setIdle(c, false);
    if (ec) co_return false;
    c.buffer.commit(n);
    co_return true;
}

asio::awaitable<void> HttpServer::State::closeGently(Connection& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        c.stream.expires_after(lingerTime);
        std::size_t discarded = 0;
        while (discarded < lingerBytes) {
            c.buffer.clear();
            discarded += co_await c.stream.async_read_some(c.buffer.prepare(readChunk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
    }
}

void HttpServer::State::setIdle(Connection& c, bool idle) {
    std::lock_guard lock(mutex);
    c.idle = idle;
    c.idleSince = steady::now();
}

// At the cap, closes the connection idle longest (a browser opens a new one
// when it needs it), one at a time. Returns whether there is room now.
bool HttpServer::State::makeRoom(std::weak_ptr<Connection>& closing) {
    std::lock_guard lock(mutex);
    if (open.size() < cap) return true;
    if (auto c = closing.lock(); c && std::ranges::find(open, c) != open.end()) return false;
    std::shared_ptr<Connection> oldest;
    for (const auto& c : open)
        if (c->idle && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
    if (oldest) {
        oldest->idle = false;
        closing = oldest;
        asio::post(oldest->stream.get_executor(), [oldest] {
            if (oldest->idleRead) oldest->stream.cancel();
        });
    }
    return false;
}

asio::awaitable<void> HttpServer::State::acceptLoop(const HttpHandler& handler) {
    asio::steady_timer pause(*loops.front());
    std::weak_ptr<Connection> closing;
    for (;;) {
        beast::error_code ec;
        asio::io_context& loop = *loops[nextLoop];
        tcp::socket socket =
            co_await acceptor->async_accept(asio::make_strand(loop), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (isFatalAcceptError(ec)) {
                failure = Error{ec.message()};
                stopLoops();
                co_return;
            }
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // The new connection waits until an idle one is closed for it, or
        // until any other ends (each has its deadlines).
        while (!makeRoom(closing)) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        nextLoop = (nextLoop + 1) % loops.size();
        auto c = std::make_shared<Connection>(std::move(socket), settings.headerLimit + readAhead);
        {
            std::lock_guard lock(mutex);
            open.push_back(c);
        }
        asio::co_spawn(c->stream.get_executor(), serveConnection(c, handler), asio::detached);
    }
}

HttpServer::HttpServer(ServerSettings settings) : state_(std::make_unique<State>(std::move(settings))) {}

HttpServer::~HttpServer() {
    state_->stopLoops();
    state_->workers.join();
}

Status HttpServer::bind() {
    const ServerSettings& s = state_->settings;
    beast::error_code ec;
    auto address = asio::ip::make_address(s.address, ec);
    if (ec) return Error{"listen tcp " + s.address + ":" + std::to_string(s.port) + ": " + ec.message()};
    tcp::endpoint endpoint(address, s.port);
    tcp::acceptor acceptor(*state_->loops.front());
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
    if (ec) return Error{"listen tcp " + endpointText(endpoint) + ": bind: " + ec.message()};
    state_->acceptor.emplace(std::move(acceptor));
    return {};
}

unsigned short HttpServer::port() const {
    beast::error_code ec;
    return state_->acceptor ? state_->acceptor->local_endpoint(ec).port() : 0;
}

void HttpServer::stop() { state_->stopLoops(); }

void HttpServer::close() {
    beast::error_code ec;
    if (state_->acceptor) state_->acceptor->close(ec);
}

Status HttpServer::serve(const HttpHandler& handler) {
    auto& loops = state_->loops;
    asio::co_spawn(*loops.front(), state_->acceptLoop(handler), asio::detached);
    // The other loops have nothing to do until connections come; they run
    // until the server stops.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops.size(); ++i) {
        busy.push_back(asio::make_work_guard(*loops[i]));
        threads.emplace_back([loop = loops[i].get()] { loop->run(); });
    }
    loops.front()->run();
    state_->stopLoops();  // the first loop ends only when stopped, or with no acceptor left
    for (auto& th : threads) th.join();
    close();
    return state_->failure.ok() ? Status(Error{"http: Server closed"}) : state_->failure;
}
