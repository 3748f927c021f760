// Every connection thread runs an event loop of its own (an io_context on
// one thread), and a new connection is handed to the next loop in turn: a
// connection stays on its loop's one thread, so its stream, its deadline
// timer and its coroutine never run on two threads at once without a
// strand, and the threads never wake each other to go on with it. Only a
// route that waits leaves the loop, for a worker thread, and the coroutine
// resumes on its loop when the answer is made.
//
// A request passes three steps: reading it (the headers, the handler's one
// decision, then the body the route takes, within deadlines and bounds),
// answering it (on the thread the route asks for) and, when the connection
// ends, closing it gently. The accept loop keeps the connection caps.
//
// A graceful stop (`finish`) closes the listener and the connections that
// wait for a request, lets the others answer the request they are in, and
// stops the loops when the last one is gone or its deadline passes.
#include "http/server.hpp"

#include "common/ascii.hpp"
#include "http/answers.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#ifdef TCP_NOTSENT_LOWAT
// Unsent bytes an answer may leave queued in the system before a write
// waits for the reader (see the accept loop).
constexpr int unsentLowWater = 128 * 1024;
#endif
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

// A target in absolute form ("http://host:port/path") names the server in
// itself: its authority stands in for the Host header, as RFC 9112 3.2.2
// asks, so that the program's checks of Host apply to it alike.
void toOriginForm(Request& req) {
    std::string_view target = req.target;
    std::size_t schemeEnd = 0;
    if (startsWithIgnoringAsciiCase(target, "http://")) schemeEnd = 7;
    else if (startsWithIgnoringAsciiCase(target, "https://")) schemeEnd = 8;
    else return;
    std::string_view rest = target.substr(schemeEnd);
    std::size_t pathStart = rest.find_first_of("/?");
    std::string authority(rest.substr(0, pathStart));
    std::string_view tail = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    std::string path(tail.empty() || tail.front() == '?' ? "/" : "");
    path.append(tail);
    auto host =
        std::ranges::find_if(req.headers, [](const auto& h) { return equalsIgnoringAsciiCase(h.first, "Host"); });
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

Response unwantedBody() { return plainAnswer(413, "413 Request Entity Too Large"); }

// A body can be framed only by Content-Length or by exactly one
// Transfer-Encoding of exactly "chunked" (RFC 9112 6.3): any other coding
// leaves its length unknown, and reading it as no body would answer
// whatever follows it as a request of its own. Such a request is refused
// and its connection closed.
std::optional<Response> codingRefusal(const bhttp::request_parser<bhttp::string_body>& parser) {
    auto [first, last] = parser.get().equal_range(bhttp::field::transfer_encoding);
    if (first == last) return std::nullopt;
    if (std::next(first) != last) return plainAnswer(400, "400 Bad Request");
    std::string_view coding = first->value();
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (equalsIgnoringAsciiCase(coding, "chunked")) return std::nullopt;
    return plainAnswer(501, "501 Not Implemented");
}

bool isLoopback(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

// Bytes taken out of the process's allowance for request bodies, given back
// when the request they were taken for is answered.
class BodyLease {
public:
    BodyLease() = default;
    BodyLease(std::atomic<std::size_t>& held, std::size_t bytes) : held_(&held), bytes_(bytes) {}
    BodyLease(BodyLease&& other) noexcept
        : held_(std::exchange(other.held_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    BodyLease& operator=(BodyLease&& other) noexcept {
        std::swap(held_, other.held_);
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~BodyLease() {
        if (held_) held_->fetch_sub(bytes_);
    }

    // A lease of `bytes`, or none when the allowance would go past `limit`.
    static std::optional<BodyLease> take(std::atomic<std::size_t>& held, std::size_t bytes, std::size_t limit) {
        std::size_t now = held.load();
        do {
            if (bytes > limit || now > limit - bytes) return std::nullopt;
        } while (!held.compare_exchange_weak(now, now + bytes));
        return BodyLease(held, bytes);
    }

private:
    std::atomic<std::size_t>* held_ = nullptr;
    std::size_t bytes_ = 0;
};

// Where a connection is, for the choice of which one makes room at a cap.
enum class Phase {
    reading,  // a request arriving: its headers or its body
    busy,     // being answered or written
    idle,     // kept alive, waiting for a next request
};

// One accepted connection. The stream and buffer belong to its coroutine;
// `phase` and `since` are shared with the accept loop under the server's
// mutex, so that it can pick a connection to close when at a cap.
struct Connection {
    Connection(tcp::socket socket, std::string peer, bool loopback, std::size_t bufferLimit)
        : stream(std::move(socket)), buffer(bufferLimit), peer(std::move(peer)), loopback(loopback) {}
    beast::tcp_stream stream;
    // Bounded, so that no part of the framing (a header, a chunk-size line,
    // a trailer) can make it grow without end.
    beast::flat_buffer buffer;
    const std::string peer;
    const bool loopback;
    Phase phase = Phase::reading;  // shared, under the server's mutex
    steady::time_point since = steady::now();
    // Whether the current request's headers are in: until then, with
    // nothing of it buffered, a graceful stop may close the connection. Its
    // own loop's only.
    bool headersIn = false;
};

// A request as read, with what the answer step needs to know about it.
struct Incoming {
    Request req;
    unsigned version = 11;
    bool keepAlive = false;
    std::optional<Response> early;  // an answer given without a route
    Route route;
    BodyLease lease;  // the body's share of the allowance, held until answered
};

}  // namespace

Response respond(const HttpHandler& handler, const Request& req) {
    Decision decision = handler.decide(req);
    if (auto* refusal = std::get_if<Response>(&decision)) return std::move(*refusal);
    const Route& route = std::get<Route>(decision);
    if (!req.body.empty() && route.bodyLimit == 0) return unwantedBody();
    if (req.body.size() <= route.bodyLimit) return route.answer(req);
    Request cut = req;
    cut.body.clear();
    cut.bodyTooLarge = true;
    return route.answer(cut);
}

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
    std::atomic<std::size_t> bodyBytes{0};  // held by bodies being read or answered

    std::mutex mutex;
    std::list<std::shared_ptr<Connection>> open;
    // Set once by `finish`; under the mutex where it must agree with the
    // connections' phases.
    std::atomic<bool> finishing{false};
    std::optional<asio::steady_timer> finishDeadline;  // the first loop's

    void beginFinishing();
    // On the connection's loop: closes it if it waits for a request.
    void closeIfWaiting(Connection& c);

    asio::awaitable<void> acceptLoop(const HttpHandler& handler);
    asio::awaitable<void> serveConnection(std::shared_ptr<Connection> c, const HttpHandler& handler);
    asio::awaitable<std::optional<Incoming>> readRequest(Connection& c, const HttpHandler& handler,
                                                         steady::time_point begun);
    // Reads the body the route takes into `in`; false when the connection
    // is to be dropped (a time-out, a broken body).
    asio::awaitable<bool> readBody(Connection& c, bhttp::request_parser<bhttp::string_body>& parser,
                                   Incoming& in, steady::time_point begun);
    asio::awaitable<Response> answer(const Incoming& in);
    asio::awaitable<bool> send(Connection& c, Response res, const Incoming& in, bool keepAlive);
    asio::awaitable<bool> awaitNext(Connection& c);
    // Stops sending and discards input for a short while (see lingerTime).
    asio::awaitable<void> closeGently(Connection& c);

    enum class Admission { admitted, full, refused };
    Admission admit(const std::shared_ptr<Connection>& c);
    bool evictOne(const std::string* peer);
    void setPhase(Connection& c, Phase phase, steady::time_point since = steady::now());
    void stopLoops() {
        for (auto& loop : loops) loop->stop();
    }
};

asio::awaitable<void> HttpServer::State::serveConnection(std::shared_ptr<Connection> c, const HttpHandler& handler) {
    // The header and whole-request deadlines of the first request count from
    // the accept, those of later ones from their first byte.
    auto begun = c->since;
    bool unread = true;  // whether input may wait unread when the connection ends
    for (;;) {
        setPhase(*c, Phase::reading, begun);
        c->headersIn = false;
        auto in = co_await readRequest(*c, handler, begun);
        if (!in) break;
        setPhase(*c, Phase::busy);
        Response res;
        if (in->early) res = std::move(*in->early);
        else res = co_await answer(*in);
        const bool keepAlive = in->keepAlive && !res.close && !in->req.bodyTooLarge && !finishing;
        if (!co_await send(*c, std::move(res), *in, keepAlive) || !keepAlive) break;
        in.reset();  // the body goes before the wait for a next request
        if (!co_await awaitNext(*c)) {
            unread = false;  // idle: nothing sent since the last answer
            break;
        }
        begun = steady::now();
    }
    if (unread) co_await closeGently(*c);
    beast::error_code ec;
    c->stream.socket().close(ec);
    std::lock_guard lock(mutex);
    open.remove(c);
    if (finishing && open.empty()) stopLoops();
}

asio::awaitable<std::optional<Incoming>> HttpServer::State::readRequest(Connection& c, const HttpHandler& handler,
                                                                         steady::time_point begun) {
    const ServerTimeouts& t = settings.timeouts;
    beast::error_code ec;
    Incoming in;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.headerLimit, UINT32_MAX)));
    // The route's body limit is applied once the headers are in, so that an
    // oversized body still gets its route's answer.
    parser.body_limit(boost::none);
    c.stream.expires_at(begun + t.headers);
    co_await bhttp::async_read_header(c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    c.headersIn = true;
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
    in.version = parser.get().version();
    in.keepAlive = parser.get().keep_alive();
    in.req = headOf(parser, c.peer);
    if ((in.early = codingRefusal(parser))) co_return in;

    Decision decision = handler.decide(in.req);
    if (auto* refusal = std::get_if<Response>(&decision)) {
        in.early = std::move(*refusal);
        if (!parser.is_done()) in.early->close = true;  // the body is left unread
        co_return in;
    }
    in.route = std::move(std::get<Route>(decision));
    if (!parser.is_done() && !co_await readBody(c, parser, in, begun)) co_return std::nullopt;
    in.req.body = std::move(parser.get().body());
    co_return in;
}

asio::awaitable<bool> HttpServer::State::readBody(Connection& c, bhttp::request_parser<bhttp::string_body>& parser,
                                                  Incoming& in, steady::time_point begun) {
    const ServerTimeouts& t = settings.timeouts;
    const std::size_t limit = in.route.bodyLimit;
    if (limit == 0) {
        in.early = unwantedBody();
        co_return true;
    }
    auto length = parser.content_length();
    if (length && *length > limit) {
        in.req.bodyTooLarge = true;
        co_return true;
    }
    auto lease = BodyLease::take(bodyBytes, length ? static_cast<std::size_t>(*length) : limit,
                                 settings.bodiesInFlight);
    if (!lease) {
        in.early = plainAnswer(503, "503 Service Unavailable");
        in.early->set("Retry-After", "1");
        co_return true;
    }
    in.lease = std::move(*lease);
    parser.body_limit(limit);
    beast::error_code ec;
    if (equalsIgnoringAsciiCase(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed(bhttp::status::continue_, in.version);
        c.stream.expires_after(t.progress);
        co_await bhttp::async_write(c.stream, proceed, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
    }
    // The whole request has its deadline, and within it the body must keep
    // coming: a stalled body gives its slot back long before that.
    const auto last = begun + t.request;
    auto window = steady::now() + t.progress;
    std::size_t moved = 0;
    while (!parser.is_done()) {
        c.stream.expires_at(std::min(window, last));
        moved += co_await bhttp::async_read_some(c.stream, c.buffer, parser,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
            in.req.bodyTooLarge = true;
            co_return true;
        }
        if (ec == bhttp::error::buffer_overflow || ec == bhttp::error::header_limit) {
            // A chunk-size line or trailer longer than any header may be.
            in.early = plainAnswer(400, "400 Bad Request");
            co_return true;
        }
        if (ec) co_return false;  // time-out or a broken body: drop the connection
        if (moved >= t.progressBytes) {
            moved = 0;
            window = steady::now() + t.progress;
        }
    }
    co_return true;
}

asio::awaitable<Response> HttpServer::State::answer(const Incoming& in) {
    if (!in.route.waits) co_return in.route.answer(in.req);
    // co_spawn runs the route on a worker thread and resumes this coroutine
    // on the connection's loop once it is done.
    co_return co_await asio::co_spawn(
        workers, [&]() -> asio::awaitable<Response> { co_return in.route.answer(in.req); }, asio::use_awaitable);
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
    // A slow reader is fine while the answer moves; one that stops is cut.
    const ServerTimeouts& t = settings.timeouts;
    bhttp::response_serializer<bhttp::span_body<const char>> out(msg);
    beast::error_code ec;
    auto window = steady::now() + t.progress;
    std::size_t moved = 0;
    while (!out.is_done()) {
        c.stream.expires_at(window);
        moved += co_await bhttp::async_write_some(c.stream, out, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        if (moved >= t.progressBytes) {
            moved = 0;
            window = steady::now() + t.progress;
        }
    }
    co_return true;
}

asio::awaitable<bool> HttpServer::State::awaitNext(Connection& c) {
    if (c.buffer.size() > 0) co_return true;  // the next request is already here
    {
        std::lock_guard lock(mutex);
        if (finishing) co_return false;
        c.phase = Phase::idle;
        c.since = steady::now();
    }
    beast::error_code ec;
    c.stream.expires_after(settings.timeouts.idle);
    std::size_t n =
        co_await c.stream.async_read_some(c.buffer.prepare(readChunk), asio::redirect_error(asio::use_awaitable, ec));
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
            discarded += co_await c.stream.async_read_some(c.buffer.prepare(readAhead),
                                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
    }
}

void HttpServer::State::setPhase(Connection& c, Phase phase, steady::time_point since) {
    std::lock_guard lock(mutex);
    c.phase = phase;
    c.since = since;
}

// Closes one connection to make room, among all or among one peer's: the
// one idle longest (a browser opens a new one when it needs it), or else
// the one whose request has been arriving longest. A connection being
// answered is never picked. It leaves the count at once; its own loop
// closes it. Called under the mutex.
bool HttpServer::State::evictOne(const std::string* peer) {
    auto rank = [](const Connection& c) { return std::pair(c.phase == Phase::idle ? 0 : 1, c.since); };
    auto victim = open.end();
    for (auto it = open.begin(); it != open.end(); ++it) {
        const Connection& c = **it;
        if (c.phase == Phase::busy || (peer && c.peer != *peer)) continue;
        if (victim == open.end() || rank(c) < rank(**victim)) victim = it;
    }
    if (victim == open.end()) return false;
    std::shared_ptr<Connection> closing = *victim;
    open.erase(victim);
    asio::post(closing->stream.get_executor(), [closing] { closing->stream.close(); });
    return true;
}

HttpServer::State::Admission HttpServer::State::admit(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    if (finishing) return Admission::refused;
    const std::size_t perClient = settings.clientConnectionLimit;
    if (perClient > 0 && !(settings.loopbackUncapped && c->loopback)) {
        auto mine = std::ranges::count_if(open, [&](const auto& o) { return o->peer == c->peer; });
        if (static_cast<std::size_t>(mine) >= perClient && !evictOne(&c->peer)) return Admission::refused;
    }
    if (open.size() >= cap && !evictOne(nullptr)) return Admission::full;
    c->since = steady::now();
    open.push_back(c);
    return Admission::admitted;
}

asio::awaitable<void> HttpServer::State::acceptLoop(const HttpHandler& handler) {
    asio::steady_timer pause(*loops.front());
    for (;;) {
        beast::error_code ec;
        asio::io_context& loop = *loops[nextLoop];
        tcp::socket socket = co_await acceptor->async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (finishing) co_return;  // the listener was closed to finish
            if (isFatalAcceptError(ec)) {
                failure = Error{ec.message()};
                stopLoops();
                co_return;
            }
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto remote = socket.remote_endpoint(ec);
        if (ec) continue;  // already gone
#ifdef TCP_NOTSENT_LOWAT
        // A write completes once the peer has taken most of what was sent,
        // not once the system's send buffer (megabytes) has room: so the
        // progress of an answer is the progress of its reader.
        socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(unsentLowWater), ec);
#endif
        auto c = std::make_shared<Connection>(std::move(socket), remote.address().to_string(),
                                              isLoopback(remote.address()), settings.headerLimit + readAhead);
        // At the cap with every connection being answered, the new one waits
        // until one ends (each has its deadlines).
        Admission admission;
        while ((admission = admit(c)) == Admission::full) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (admission == Admission::refused) {
            c->stream.socket().close(ec);
            continue;
        }
        nextLoop = (nextLoop + 1) % loops.size();
        asio::co_spawn(loop, serveConnection(c, handler), asio::detached);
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

void HttpServer::finish() { state_->beginFinishing(); }

void HttpServer::State::beginFinishing() {
    std::lock_guard lock(mutex);
    if (finishing.exchange(true)) return;
    if (open.empty()) {
        stopLoops();
        return;
    }
    // The listener belongs to the first loop and each connection to its own:
    // each is closed there.
    asio::post(*loops.front(), [this] {
        beast::error_code ec;
        if (acceptor) acceptor->close(ec);
        finishDeadline.emplace(*loops.front(), settings.timeouts.finishing);
        finishDeadline->async_wait([this](const beast::error_code& waited) {
            if (!waited) stopLoops();
        });
    });
    for (const auto& c : open) asio::post(c->stream.get_executor(), [this, c] { closeIfWaiting(*c); });
}

void HttpServer::State::closeIfWaiting(Connection& c) {
    std::lock_guard lock(mutex);
    if (c.phase == Phase::idle || (c.phase == Phase::reading && !c.headersIn && c.buffer.size() == 0))
        c.stream.close();
}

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
