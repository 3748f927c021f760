// Every connection thread runs an event loop of its own (an io_context on
// one thread), and a new connection is handed to the next loop in turn: a
// connection stays on its loop's one thread, so its stream, its deadline
// timer and its coroutine never run on two threads at once without a
// strand, and the threads never wake each other to go on with it. Only a
// route that waits leaves the loop, for a worker thread (or a queue of the
// route's own), and the coroutine waits on its loop for the answer, which
// wakes it there directly.
//
// A request passes three steps: reading it (the headers, the handler's one
// decision, then the body the route takes, within deadlines and bounds),
// answering it (on the thread the route asks for) and, when the connection
// ends, closing it gently. The accept loop asks admission (admission.hpp)
// for a slot; bodies are leased from the body budget (body_budget.hpp).
//
// A graceful stop (`finish`) closes the listener and the connections that
// wait for a request, lets the others answer the request they are in, and
// stops the loops when the last one is gone. At its deadline the work not
// yet begun is answered 503 and never begins, and a last while later the
// loops stop whatever is left.
#include "http/server.hpp"

#include "common/ascii.hpp"
#include "http/admission.hpp"
#include "http/answers.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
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
// The first bytes leased for a body; each further lease doubles what is held.
constexpr std::size_t firstBodyLease = 16 * 1024;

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

Request headOf(const bhttp::request_header<>& msg, const std::string& peer) {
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
std::optional<Response> codingRefusal(const bhttp::request_header<>& msg) {
    auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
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

// A request body read into memory leased as it grows (see BodyBudget): the
// announced length is only a ceiling, never taken up front.
struct LeasedBody {
    struct value_type {
        std::string text;
        BodyLease* lease = nullptr;
        std::size_t ceiling = 0;  // the route's limit, or the announced length when smaller
        bool refused = false;     // the lease could not grow: the client's share or the whole is taken
    };
    static std::uint64_t size(const value_type& body) { return body.text.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            const std::size_t n = asio::buffer_size(buffers);
            std::string& text = body_.text;
            ec = {};
            if (body_.refused) return n;  // taken in and dropped: the reading stops at the refusal
            const std::size_t leased = body_.lease ? body_.lease->held() : 0;
            if (text.size() + n > leased) {
                // Doubling keeps the copies few; the lease covers what is held.
                std::size_t want = std::max({text.size() + n, 2 * leased, firstBodyLease});
                want = std::min(want, std::max(body_.ceiling, text.size() + n));
                if (!body_.lease || !body_.lease->growTo(want)) {
                    body_.refused = true;
                    std::string().swap(text);
                    return n;
                }
                text.reserve(want);
            }
            const std::size_t at = text.size();
            text.resize(at + n);
            asio::buffer_copy(asio::buffer(text.data() + at, n), buffers);
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = bhttp::request_parser<LeasedBody>;

// An answer made away from its connection's loop (on a worker, or wherever
// a route queued its work), and the loop's wait for it. Shared by the
// connection's coroutine and whoever makes the answer.
class PendingAnswer : public std::enable_shared_from_this<PendingAnswer> {
public:
    explicit PendingAnswer(const asio::any_io_executor& loop) : wake_(loop, steady::time_point::max()) {}

    // Work on the answer may begin unless the server has already answered
    // (given up on) the request.
    bool begin() {
        std::lock_guard lock(mutex_);
        if (state_ == State::answered) return false;
        state_ = State::begun;
        return true;
    }
    // The first result counts; nothing: go on (a check that passed).
    void deliver(std::optional<Response> result) { settle(std::move(result), false); }
    // Answers the request with `res` unless work on it has begun.
    void dropIfNotBegun(Response res) { settle(std::move(res), true); }
    // Work on the answer has begun and not yet given it.
    bool beingMade() {
        std::lock_guard lock(mutex_);
        return state_ == State::begun;
    }

    // On the connection's loop: waits for the result.
    asio::awaitable<std::optional<Response>> wait() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (state_ == State::answered) co_return std::move(result_);
            }
            beast::error_code ec;
            wake_.expires_at(steady::time_point::max());
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

private:
    enum class State { waiting, begun, answered };
    void settle(std::optional<Response> result, bool onlyIfWaiting) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::answered || (onlyIfWaiting && state_ != State::waiting)) return;
            state_ = State::answered;
            result_ = std::move(result);
        }
        // The timer belongs to the connection's loop: it is woken there.
        asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
    }

    std::mutex mutex_;
    State state_ = State::waiting;
    std::optional<Response> result_;
    asio::steady_timer wake_;
};

Response serviceUnavailable() {
    Response res = plainAnswer(503, "503 Service Unavailable");
    res.set("Retry-After", "1");
    return res;
}

// What stands behind a Reply: when the last copy goes unanswered, the
// request is answered 503 rather than left waiting.
class ReplyReceiver : public Reply::Receiver {
public:
    explicit ReplyReceiver(std::shared_ptr<PendingAnswer> pending) : pending_(std::move(pending)) {}
    ~ReplyReceiver() override { pending_->deliver(serviceUnavailable()); }
    bool begin() override { return pending_->begin(); }
    void deliver(Response res) override { pending_->deliver(std::move(res)); }

private:
    std::shared_ptr<PendingAnswer> pending_;
};

// One accepted connection. The stream and buffer belong to its coroutine;
// its slot is shared with admission, which may close it to make room.
struct Connection {
    Connection(tcp::socket socket, std::size_t bufferLimit) : stream(std::move(socket)), buffer(bufferLimit) {}
    beast::tcp_stream stream;
    // Bounded, so that no part of the framing (a header, a chunk-size line,
    // a trailer) can make it grow without end.
    beast::flat_buffer buffer;
    std::shared_ptr<Slot> slot;
    bool uncapped = false;  // not held to the per-client cap as its peer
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
    std::string client;  // whom the request counts against
    BodyLease lease;     // the body's share of the allowance, held until answered
};

}  // namespace

Response respond(const HttpHandler& handler, const Request& req) {
    Decision decision = handler.decide(req);
    if (auto* refusal = std::get_if<Response>(&decision)) return std::move(*refusal);
    const Route& route = std::get<Route>(decision);
    if (!req.body.empty() && route.bodyLimit == 0) return unwantedBody();
    if (!req.body.empty() && route.checkBeforeBody) {
        if (auto refusal = route.checkBeforeBody(req)) return std::move(*refusal);
    }
    if (route.answerAtOnce) {
        if (auto res = route.answerAtOnce(req)) return std::move(*res);
    }
    Request cut;
    const Request* given = &req;
    if (req.body.size() > route.bodyLimit) {
        cut = req;
        cut.body.clear();
        cut.bodyTooLarge = true;
        given = &cut;
    }
    if (!route.answerLater) return route.answer(*given);
    // No loop here: the answer is waited for on this thread.
    std::promise<Response> made;
    struct Waiter : Reply::Receiver {
        explicit Waiter(std::promise<Response>& made) : made(made) {}
        ~Waiter() override { deliver(serviceUnavailable()); }
        bool begin() override { return true; }
        void deliver(Response res) override {
            std::call_once(once, [&] { made.set_value(std::move(res)); });
        }
        std::promise<Response>& made;
        std::once_flag once;
    };
    auto result = made.get_future();
    route.answerLater(*given, Reply(std::make_shared<Waiter>(made)));
    return result.get();
}

struct HttpServer::State {
    explicit State(ServerSettings s)
        : settings(std::move(s)),
          workers(settings.workerThreads),
          admission(connectionCap(settings.connectionLimit), settings.clientConnectionLimit),
          bodies(settings.bodies) {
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
    Admission admission;
    BodyBudget bodies;

    // Set once by `finish`.
    std::atomic<bool> finishing{false};
    // Set once the finishing deadline has passed: no work begins any more.
    std::atomic<bool> pastDeadline{false};
    std::optional<asio::steady_timer> finishDeadline;  // the first loop's
    // The answers being made away from their loops, for the deadline to drop.
    std::mutex pendingMutex;
    std::set<std::shared_ptr<PendingAnswer>> pending;

    void beginFinishing();
    void deadlinePassed();
    // Past the last answers' while: stops the loops once no begun work is
    // still making its answer, or at `giveUp`.
    void lastAnswersPassed(steady::time_point giveUp, bool waitedForWork);
    bool answersBeingMade();
    // On the connection's loop: closes it if it waits for a request.
    void closeIfWaiting(Connection& c);

    asio::awaitable<void> acceptLoop(const HttpHandler& handler);
    asio::awaitable<void> serveConnection(std::shared_ptr<Connection> c, const HttpHandler& handler);
    asio::awaitable<std::optional<Incoming>> readRequest(Connection& c, const HttpHandler& handler,
                                                         steady::time_point begun);
    // Reads the body the route takes into `in`; false when the connection
    // is to be dropped (a time-out, a broken body).
    asio::awaitable<bool> readBody(Connection& c, RequestParser& parser, Incoming& in, steady::time_point begun);
    asio::awaitable<Response> answer(Connection& c, Incoming& in);
    // Runs `work` for a result away from the loop (on a worker when
    // `onWorker`, else right here), and waits for it on the loop.
    // `work` is copied to the worker: what it captures must outlive the
    // wait or be owned by it. Callers pass a named function, never a
    // temporary made in the co_await expression: built with GCC 12, such a
    // lambda holding the shared request of `answer` released it once too
    // often across the wait (read after free, then a double free).
    asio::awaitable<std::optional<Response>> elsewhere(
        Connection& c, bool onWorker, const std::function<void(const std::shared_ptr<PendingAnswer>&)>& work);
    asio::awaitable<bool> send(Connection& c, Response res, const Incoming& in, bool keepAlive);
    asio::awaitable<bool> awaitNext(Connection& c);
    // Stops sending and discards input for a short while (see lingerTime).
    asio::awaitable<void> closeGently(Connection& c);

    bool uncapped(const asio::ip::address& address) const {
        return (settings.loopbackUncapped && isLoopback(address)) ||
               std::ranges::find(settings.uncappedPeers, address.to_string()) != settings.uncappedPeers.end();
    }
    void setPhase(Connection& c, Phase phase, steady::time_point since = steady::now()) {
        admission.setPhase(*c.slot, phase, since);
    }
    void stopLoops() {
        for (auto& loop : loops) loop->stop();
    }
};

asio::awaitable<void> HttpServer::State::serveConnection(std::shared_ptr<Connection> c, const HttpHandler& handler) {
    // The header and whole-request deadlines of the first request count from
    // the accept, those of later ones from their first byte.
    auto begun = c->slot->since;
    bool unread = true;  // whether input may wait unread when the connection ends
    for (;;) {
        setPhase(*c, Phase::reading, begun);
        c->headersIn = false;
        auto in = co_await readRequest(*c, handler, begun);
        if (!in) break;
        setPhase(*c, Phase::busy);
        Response res;
        if (in->early) res = std::move(*in->early);
        else res = co_await answer(*c, *in);
        in->lease = BodyLease();  // the body's bytes are done with once answered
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
    if (admission.leave(*c->slot) == 0 && finishing) stopLoops();
}

asio::awaitable<std::optional<Incoming>> HttpServer::State::readRequest(Connection& c, const HttpHandler& handler,
                                                                         steady::time_point begun) {
    const ServerTimeouts& t = settings.timeouts;
    beast::error_code ec;
    Incoming in;
    RequestParser parser;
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
    in.req = headOf(parser.get(), c.slot->peer);
    if ((in.early = codingRefusal(parser.get()))) co_return in;

    Decision decision = handler.decide(in.req);
    if (auto* refusal = std::get_if<Response>(&decision)) {
        in.early = std::move(*refusal);
        if (!parser.is_done()) in.early->close = true;  // the body is left unread
        co_return in;
    }
    in.route = std::move(std::get<Route>(decision));
    in.client = in.route.client.empty() ? c.slot->peer : in.route.client;
    // Behind a proxy the request names its client only now: its slot counts
    // against that client from here on (a peer not capped as itself stays
    // so when the program names no client).
    const bool named = !in.route.client.empty() || !c.uncapped;
    if (named && !admission.claim(*c.slot, in.client)) {
        in.early = serviceUnavailable();
        in.early->close = true;
        co_return in;
    }
    if (!parser.is_done() && !co_await readBody(c, parser, in, begun)) co_return std::nullopt;
    in.req.body = std::move(parser.get().body().text);
    co_return in;
}

asio::awaitable<bool> HttpServer::State::readBody(Connection& c, RequestParser& parser, Incoming& in,
                                                  steady::time_point begun) {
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
    if (in.route.checkBeforeBody) {
        // Not one byte of the body is read, nor leased, for a request its
        // route refuses on its head.
        const std::function<void(const std::shared_ptr<PendingAnswer>&)> check =
            [&in](const std::shared_ptr<PendingAnswer>& pending) {
                if (pending->begin()) pending->deliver(in.route.checkBeforeBody(in.req));
            };
        auto refusal = co_await elsewhere(c, true, check);
        if (refusal) {
            in.early = std::move(*refusal);
            in.early->close = true;
            co_return true;
        }
    }
    in.lease = bodies.open(in.client, limit);
    parser.get().body().lease = &in.lease;
    parser.get().body().ceiling = length ? static_cast<std::size_t>(*length) : limit;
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
        if (parser.get().body().refused) {
            // The client's share of the allowance, or the whole, is taken.
            in.early = serviceUnavailable();
            in.early->close = true;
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

asio::awaitable<std::optional<Response>> HttpServer::State::elsewhere(
    Connection& c, bool onWorker, const std::function<void(const std::shared_ptr<PendingAnswer>&)>& work) {
    auto pending = std::make_shared<PendingAnswer>(c.stream.get_executor());
    {
        std::lock_guard lock(pendingMutex);
        if (pastDeadline) co_return serviceUnavailable();
        this->pending.insert(pending);
    }
    if (onWorker) asio::post(workers, [pending, work] { work(pending); });
    else work(pending);
    auto result = co_await pending->wait();
    std::lock_guard lock(pendingMutex);
    this->pending.erase(pending);
    co_return result;
}

asio::awaitable<Response> HttpServer::State::answer(Connection& c, Incoming& in) {
    const Route& route = in.route;
    if (route.answerAtOnce) {
        if (auto atOnce = route.answerAtOnce(in.req)) co_return std::move(*atOnce);
    }
    if (route.answerLater) {
        // The route hands its work on (to a queue of its own) and answers
        // through the Reply; a route that waits starts that on a worker.
        // It may start after the finishing deadline, when the loop has
        // answered and moved on: it owns what it uses.
        const auto req = std::make_shared<const Request>(std::move(in.req));
        in.req.method = req->method;  // what the answer's writing needs
        in.req.bodyTooLarge = req->bodyTooLarge;
        const std::function<void(const std::shared_ptr<PendingAnswer>&)> start =
            [req, later = route.answerLater](const std::shared_ptr<PendingAnswer>& pending) {
                later(*req, Reply(std::make_shared<ReplyReceiver>(pending)));
            };
        auto given = co_await elsewhere(c, route.waits, start);
        co_return given ? std::move(*given) : serviceUnavailable();
    }
    if (!route.waits) co_return route.answer(in.req);
    // Work that has not begun by the finishing deadline never begins; the
    // answer then is 503.
    const std::function<void(const std::shared_ptr<PendingAnswer>&)> work =
        [&in](const std::shared_ptr<PendingAnswer>& pending) {
            if (pending->begin()) pending->deliver(in.route.answer(in.req));
        };
    auto made = co_await elsewhere(c, true, work);
    co_return made ? std::move(*made) : serviceUnavailable();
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
    // A stop that began before this check finds the connection idle when
    // its close runs on this loop.
    if (finishing) co_return false;
    setPhase(c, Phase::idle);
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
        auto c = std::make_shared<Connection>(std::move(socket), settings.headerLimit + readAhead);
        c->uncapped = uncapped(remote.address());
        c->slot = std::make_shared<Slot>(remote.address().to_string(), !c->uncapped,
                                         [this, weak = std::weak_ptr<Connection>(c)](bool onlyIfWaiting) {
                                             auto closing = weak.lock();
                                             if (!closing) return;
                                             asio::post(closing->stream.get_executor(), [this, closing, onlyIfWaiting] {
                                                 if (onlyIfWaiting) closeIfWaiting(*closing);
                                                 else closing->stream.close();
                                             });
                                         });
        // At the cap with every connection being answered, the new one waits
        // until one ends (each has its deadlines).
        Admission::Verdict verdict;
        while ((verdict = admission.admit(c->slot)) == Admission::Verdict::full) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (verdict == Admission::Verdict::refused) {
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
    // The coroutines still suspended at a stop go with their loops, and
    // what they hold (body leases, slots) refers to the state: the loops go
    // before the rest of it, and the timers and listener on them before that.
    {
        std::lock_guard lock(state_->pendingMutex);
        state_->pending.clear();
    }
    state_->finishDeadline.reset();
    state_->acceptor.reset();
    state_->loops.clear();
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
    if (finishing.exchange(true)) return;
    if (admission.closeDoors().empty()) {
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
            if (!waited) deadlinePassed();
        });
    });
    admission.forEach([](Slot& s) { s.close(true); });
}

// Work not yet begun is answered 503 and never begins; the connections not
// being answered are closed; the answers begun get a last while.
void HttpServer::State::deadlinePassed() {
    {
        std::lock_guard lock(pendingMutex);
        pastDeadline = true;
        for (const auto& each : pending) each->dropIfNotBegun(serviceUnavailable());
    }
    admission.forEach([](Slot& s) {
        if (s.phase != Phase::busy) s.close(false);
    });
    finishDeadline->expires_after(settings.timeouts.lastAnswers);
    finishDeadline->async_wait([this](const beast::error_code& waited) {
        if (!waited) lastAnswersPassed(steady::now() + settings.timeouts.begunWork, false);
    });
}

bool HttpServer::State::answersBeingMade() {
    std::lock_guard lock(pendingMutex);
    return std::ranges::any_of(pending, [](const auto& each) { return each->beingMade(); });
}

// A commit begun before the deadline is answered: its answer gets a second
// to be written once made (the connection then leaves, and the last to leave
// stops the loops). Nothing begins meanwhile.
void HttpServer::State::lastAnswersPassed(steady::time_point giveUp, bool waitedForWork) {
    constexpr auto poll = std::chrono::milliseconds(50);
    constexpr auto writing = std::chrono::seconds(1);
    if (answersBeingMade() && steady::now() < giveUp) {
        finishDeadline->expires_after(poll);
        finishDeadline->async_wait([this, giveUp](const beast::error_code& waited) {
            if (!waited) lastAnswersPassed(giveUp, true);
        });
        return;
    }
    if (!waitedForWork) return stopLoops();
    finishDeadline->expires_after(writing);
    finishDeadline->async_wait([this](const beast::error_code& waited) {
        if (!waited) stopLoops();
    });
}

void HttpServer::State::closeIfWaiting(Connection& c) {
    // Phase is read under admission's lock (see Admission::forEach).
    bool waiting = false;
    admission.forEach([&](Slot& s) {
        if (&s == c.slot.get())
            waiting = s.phase == Phase::idle || (s.phase == Phase::reading && !c.headersIn && c.buffer.size() == 0);
    });
    if (waiting) c.stream.close();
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
    // Nothing left queued may begin now that no answer can be sent; the
    // work already begun is waited for.
    {
        std::lock_guard lock(state_->pendingMutex);
        state_->pastDeadline = true;
        for (const auto& each : state_->pending) each->dropIfNotBegun(serviceUnavailable());
    }
    state_->workers.join();
    return state_->failure.ok() ? Status(Error{"http: Server closed"}) : state_->failure;
}
