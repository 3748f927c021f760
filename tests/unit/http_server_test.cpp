// The HTTP server over loopback with a handler of the test's own: where
// handlers run, what is refused before a body is read, the bounds of the
// framing, the connection cap and the wire form of answers.
#include "http/answers.hpp"
#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Answers every request with its own method, target, Host and peer; a few
// targets behave specially.
struct TestHandler : HttpHandler {
    std::shared_ptr<const std::string> sharedBytes = std::make_shared<const std::string>(300000, 'x');
    std::shared_ptr<const std::string> bigBytes = std::make_shared<const std::string>(4 * 1024 * 1024, 'y');
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
    mutable std::atomic<int> waiting{0};  // requests for "/slow" held on a worker
    void letGo() {
        std::call_once(once, [&] { release.set_value(); });
    }

    // "/refused" is refused on its headers, "/slow" waits on a worker until
    // the test lets it go, "/page" takes no body; the rest take up to 1000
    // bytes.
    Decision decide(const Request& head) const override {
        if (head.path() == "/refused") {
            Response res;
            plainText(res, 403, "no");
            return res;
        }
        return Route{.answer = [this](const Request& req) { return answer(req); },
                     .waits = head.path() == "/slow",
                     .bodyLimit = head.path() == "/page" ? 0u : 1000u};
    }
    Response answer(const Request& req) const {
        Response res;
        if (req.path() == "/slow") {
            ++waiting;
            released.wait();
        }
        if (req.path() == "/shared" || req.path() == "/big") {
            res.shared = req.path() == "/big" ? bigBytes : sharedBytes;
            return res;
        }
        const std::string* host = req.header("Host");
        res.body = req.method + " " + req.target + " " + (host ? *host : "-") + " " + req.peer + " " +
                   std::to_string(req.body.size()) + (req.bodyTooLarge ? " too large" : "");
        return res;
    }
};

class Running {
public:
    explicit Running(ServerSettings settings) : server_(std::move(settings)) {
        EXPECT_TRUE(server_.bind());
        thread_ = std::thread([this] {
            server_.serve(handler);
            served_.set_value();
        });
    }
    ~Running() {
        handler.letGo();
        server_.stop();
        thread_.join();
    }
    unsigned short port() const { return server_.port(); }
    void finish() { server_.finish(); }
    // Whether serving has ended, waiting up to five seconds for it.
    bool ended() {
        return served_.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }

    TestHandler handler;

private:
    HttpServer server_;
    std::promise<void> served_;
    std::thread thread_;
};

ServerSettings small(int connectionThreads = 2) {
    ServerSettings s;
    s.address = "127.0.0.1";
    s.port = 0;
    s.headerLimit = 1024;
    s.connectionThreads = connectionThreads;
    return s;
}

// A client connection with a deadline on everything it does.
struct Client {
    asio::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;

    explicit Client(unsigned short port) {
        stream.expires_after(std::chrono::seconds(5));
        stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void send(std::string_view raw) {
        stream.expires_after(std::chrono::seconds(5));
        asio::write(stream, asio::buffer(raw));
    }
    // The next answer, or the error that ended reading it.
    bhttp::response<bhttp::string_body> read(beast::error_code& ec) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        bool head = false;
        parser.skip(head);
        stream.expires_after(std::chrono::seconds(5));
        bhttp::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        runOut();
        return parser.release();
    }
    bhttp::response<bhttp::string_body> read() {
        beast::error_code ec;
        auto res = read(ec);
        EXPECT_FALSE(ec) << ec.message();
        return res;
    }
    // Whether the server closed the connection (reads to its end).
    bool closed() {
        beast::error_code ec;
        char byte;
        stream.expires_after(std::chrono::seconds(5));
        stream.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code e, std::size_t) { ec = e; });
        runOut();
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    // Reads go through the stream's asynchronous calls, the only ones its
    // expiry bounds: a server that never answers fails the test instead of
    // hanging it.
    void runOut() {
        io.restart();
        io.run();
    }
};

std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) + "\r\n";
}

TEST(HttpServer, PassesTheRequestWithItsPeer) {
    Running running(small());
    Client client(running.port());
    client.send("POST /p?q HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    auto res = client.read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "POST /p?q h 127.0.0.1 5");
    EXPECT_TRUE(res.keep_alive());
}

TEST(HttpServer, AbsoluteFormTargetsNameTheHost) {
    struct Case {
        std::string target, seen;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/a?b", "GET /a?b 127.0.0.1:1"},
        {"HTTP://other:2/", "GET / other:2"},
        {"http://h3", "GET / h3"},
        {"http://h4?x", "GET /?x h4"},
        {"https://h5/s", "GET /s h5"},
    };
    Running running(small());
    Client client(running.port());
    for (const auto& c : cases) {
        client.send(get(c.target));
        auto res = client.read();
        EXPECT_TRUE(res.body().starts_with(c.seen + " ")) << c.target << ": " << res.body();
    }
}

TEST(HttpServer, SharedBytesAreTheBody) {
    Running running(small());
    Client client(running.port());
    client.send(get("/shared"));
    EXPECT_EQ(client.read().body(), *running.handler.sharedBytes);
    client.send("HEAD /shared HTTP/1.1\r\nHost: h\r\n\r\n");
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    bhttp::read(client.stream, client.buffer, parser);
    EXPECT_EQ(parser.get()[bhttp::field::content_length], "300000");
    // The connection is still in step: the next answer follows at once.
    client.send(get("/next"));
    EXPECT_TRUE(client.read().body().starts_with("GET /next"));
}

// With one connection thread, a handler that waits must not take it: the
// waiting one is held until another connection has its answer, which it
// would never get if both shared the thread.
TEST(HttpServer, WaitingHandlersRunOffTheConnectionThreads) {
    Running running(small(1));
    Client slow(running.port());
    slow.send(get("/slow"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach its handler
    Client fast(running.port());
    fast.send(get("/fast"));
    beast::error_code ec;
    auto res = fast.read(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(res.body().starts_with("GET /fast"));
    running.handler.letGo();
    EXPECT_TRUE(slow.read().body().starts_with("GET /slow"));
}

TEST(HttpServer, FinishingLetsTheRequestInFlightBeAnswered) {
    Running running(small());
    const unsigned short port = running.port();  // read before the listener closes
    Client idle(port);
    idle.send(get("/a"));
    EXPECT_TRUE(idle.read().keep_alive());
    Client silent(port);  // connected, no request yet
    Client slow(port);
    slow.send(get("/slow"));
    for (int turn = 0; turn < 500 && running.handler.waiting == 0; ++turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(running.handler.waiting, 1);

    running.finish();
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(silent.closed());
    try {  // refused, or taken by the system before the listener closed and then closed unanswered
        Client late(port);
        late.send(get("/a"));
        EXPECT_TRUE(late.closed());
    } catch (const boost::system::system_error&) {
    }
    running.handler.letGo();
    auto res = slow.read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body().starts_with("GET /slow"));
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(slow.closed());
    EXPECT_TRUE(running.ended());
}

// Past the finishing deadline, work not begun is answered 503 and never
// begins; work begun (a commit, say) that outlasts the last answers' while
// is still waited for and answered, since it cannot be taken back.
TEST(HttpServer, AtTheDeadlineBegunWorkIsAnsweredAndQueuedWorkDropped) {
    ServerSettings settings = small();
    settings.workerThreads = 1;
    settings.timeouts.finishing = std::chrono::milliseconds(200);
    settings.timeouts.lastAnswers = std::chrono::milliseconds(200);
    settings.timeouts.begunWork = std::chrono::seconds(20);
    Running running(settings);
    Client begun(running.port());
    begun.send(get("/slow"));
    for (int turn = 0; turn < 500 && running.handler.waiting == 0; ++turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(running.handler.waiting, 1);
    Client queued(running.port());  // behind it on the one worker
    queued.send(get("/slow"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    running.finish();
    EXPECT_EQ(queued.read().result_int(), 503);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // well past both whiles
    running.handler.letGo();
    auto res = begun.read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body().starts_with("GET /slow"));
    EXPECT_TRUE(running.ended());
    EXPECT_EQ(running.handler.waiting, 1);  // the queued one never began
}

TEST(HttpServer, ScreenRefusesBeforeTheBodyIsRead) {
    Running running(small());
    Client client(running.port());
    // The announced body never comes; the refusal does not wait for it.
    client.send("POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n");
    auto res = client.read();
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(res.body(), "no\n");
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.closed());
}

TEST(HttpServer, BodyLimit) {
    struct Case {
        std::string name, request, seen;
        bool keptAlive;
    };
    const std::string chunked = "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"at the limit", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'),
         "POST /b h 127.0.0.1 1000", true},
        {"announced over it", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n",
         "POST /b h 127.0.0.1 0 too large", false},
        {"chunked over it", chunked + "3e9\r\n" + std::string(1001, 'a') + "\r\n0\r\n\r\n", "too large", false},
    };
    for (const auto& c : cases) {
        Running running(small());
        Client client(running.port());
        client.send(c.request);
        auto res = client.read();
        EXPECT_NE(res.body().find(c.seen), std::string::npos) << c.name << ": " << res.body();
        EXPECT_EQ(res.keep_alive(), c.keptAlive) << c.name;
    }
}

// No part of the framing may grow without bound: each is cut off at the
// header limit and answered, long before the bytes run out.
TEST(HttpServer, FramingIsBounded) {
    const std::string endless(256 * 1024, '1');
    const std::string chunked = "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name, request;
        int status;
    };
    const Case cases[] = {
        {"header", "GET / HTTP/1.1\r\nHost: h\r\nX: " + endless, 431},
        {"request line", "GET /" + endless, 431},
        {"chunk-size line", chunked + endless, 400},
        {"chunk extension", chunked + "1;" + endless, 400},
        {"trailer", chunked + "1\r\na\r\n0\r\nX: " + endless, 400},
    };
    for (const auto& c : cases) {
        Running running(small());
        Client client(running.port());
        beast::error_code ec;
        // Sent while the answer is read, on the client's own loop: the
        // server answers and closes long before the bytes run out.
        asio::async_write(client.stream, asio::buffer(c.request), [](beast::error_code, std::size_t) {});
        auto res = client.read(ec);
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        EXPECT_EQ(res.result_int(), c.status) << c.name;
        EXPECT_FALSE(res.keep_alive()) << c.name;
    }
}

TEST(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
    ServerSettings settings = small();
    settings.connectionLimit = 3;
    Running running(settings);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(running.port()));
        idle.back()->send(get("/"));
        idle.back()->read();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct idle times
    }
    Client late(running.port());
    late.send(get("/late"));
    EXPECT_TRUE(late.read().body().starts_with("GET /late"));
    EXPECT_TRUE(idle[0]->closed());
    // The others are still served.
    for (int i = 1; i < 3; ++i) {
        idle[i]->send(get("/again"));
        EXPECT_TRUE(idle[i]->read().body().starts_with("GET /again"));
    }
}

// A coding the server cannot frame must never be read as "no body": the
// request that follows it on the connection would be answered as one of its
// own.
TEST(HttpServer, OnlyExactlyChunkedFramesABody) {
    struct Case {
        std::string codings;  // the Transfer-Encoding header lines
        int status;
    };
    const Case cases[] = {
        {"Transfer-Encoding: gzip\r\n", 501},
        {"Transfer-Encoding: xchunked\r\n", 501},
        {"Transfer-Encoding: chunked, identity\r\n", 501},
        {"Transfer-Encoding: identity\r\n", 501},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400},
    };
    for (const auto& c : cases) {
        Running running(small());
        Client client(running.port());
        client.send("POST /b HTTP/1.1\r\nHost: h\r\n" + c.codings + "\r\n0\r\n\r\n" + get("/smuggled"));
        beast::error_code ec;
        auto res = client.read(ec);
        EXPECT_FALSE(ec) << c.codings << ec.message();
        EXPECT_EQ(res.result_int(), c.status) << c.codings;
        EXPECT_FALSE(res.keep_alive()) << c.codings;
        EXPECT_TRUE(client.closed()) << c.codings << ": a request behind it was answered";
    }
    // Exactly chunked, in any case, is read.
    Running running(small());
    Client client(running.port());
    client.send("POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n");
    EXPECT_EQ(client.read().body(), "POST /b h 127.0.0.1 2");
}

TEST(HttpServer, BodiesWhereTheRouteTakesNoneAreRefusedUnread) {
    const std::string requests[] = {
        "POST /page HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n",
        "GET /page HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
    };
    for (const auto& request : requests) {
        Running running(small());
        Client client(running.port());
        client.send(request);  // the body never comes: the refusal does not wait for it
        auto res = client.read();
        EXPECT_EQ(res.result_int(), 413) << request;
        EXPECT_TRUE(client.closed()) << request;
    }
    Running running(small());
    Client client(running.port());
    client.send("POST /page HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 200);
}

// Bodies being read hold their bytes from one allowance for the process, as
// they arrive: past it (or past the client's share) a body is refused at the
// bytes that would go past, until the bytes come back. Only what arrived
// counts: a body announced but not sent takes nothing.
TEST(HttpServer, BodiesInFlightAreBounded) {
    ServerSettings settings = small();
    settings.bodies = {.total = 1500, .perClient = 1500, .smallBody = 10, .small = 0};
    Running running(settings);
    const std::string head = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n";
    Client announced(running.port());
    announced.send(head);  // nothing of its body yet
    Client holding(running.port());
    holding.send(head + "half");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it take its share
    Client refused(running.port());
    refused.send(head + "more");
    auto res = refused.read();
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res["Retry-After"], "1");
    EXPECT_TRUE(refused.closed());
    holding.send(std::string(996, 'a'));
    EXPECT_EQ(holding.read().body(), "POST /b h 127.0.0.1 1000");
    announced.send(std::string(1000, 'c'));
    EXPECT_EQ(announced.read().body(), "POST /b h 127.0.0.1 1000");
    Client later(running.port());
    later.send(head + std::string(1000, 'b'));
    EXPECT_EQ(later.read().body(), "POST /b h 127.0.0.1 1000");
}

TEST(HttpServer, AStalledBodyLosesItsConnection) {
    ServerSettings settings = small();
    settings.timeouts.progress = std::chrono::milliseconds(200);
    settings.timeouts.request = std::chrono::minutes(5);
    Running running(settings);
    Client client(running.port());
    client.send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nsome");
    // Long before the whole-request deadline, and before the client's own.
    EXPECT_TRUE(client.closed());
}

// An answer has no deadline as a whole, only on its progress: a reader
// slower than the window gets all of it as long as it keeps reading, and one
// that stops is cut off.
TEST(HttpServer, AnswersEndOnlyWhenTheyStopMoving) {
    ServerSettings settings = small();
    // A window wide enough that a loaded machine (a sanitizer build beside
    // other tests) never stalls the slow reader for that long.
    settings.timeouts.progress = std::chrono::milliseconds(1000);
    Running running(settings);
    auto fetch = [&](std::chrono::milliseconds pause) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.open(tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), running.port()));
        asio::write(socket, asio::buffer(get("/big")));
        std::this_thread::sleep_for(pause);
        std::size_t total = 0;
        std::vector<char> chunk(64 * 1024);
        beast::error_code ec;
        auto begun = std::chrono::steady_clock::now();
        while (!ec && std::chrono::steady_clock::now() - begun < std::chrono::seconds(20)) {
            total += socket.read_some(asio::buffer(chunk), ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (total > running.handler.bigBytes->size()) break;  // the head and the whole body are in
        }
        return total;
    };
    // A slow reader (4 KiB a read, a pause after each): many windows long.
    EXPECT_GT(fetch(std::chrono::milliseconds(0)), running.handler.bigBytes->size());
    // A reader that stops for a while finds the rest gone.
    EXPECT_LT(fetch(std::chrono::milliseconds(4000)), running.handler.bigBytes->size());
}

// At the cap with nothing idle, the request that has been arriving longest
// (here: half a request line) makes room; one being answered never does.
TEST(HttpServer, AtTheCapTheOldestIncompleteRequestMakesRoom) {
    ServerSettings settings = small();
    settings.connectionLimit = 3;
    Running running(settings);
    Client busy(running.port());
    busy.send(get("/slow"));
    std::vector<std::unique_ptr<Client>> half;
    for (int i = 0; i < 2; ++i) {
        half.push_back(std::make_unique<Client>(running.port()));
        half.back()->send("GET /hal");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // distinct ages
    }
    Client late(running.port());
    late.send(get("/late"));
    EXPECT_TRUE(late.read().body().starts_with("GET /late"));
    EXPECT_TRUE(half[0]->closed());
    half[1]->send("f HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(half[1]->read().body().starts_with("GET /half"));
    running.handler.letGo();
    EXPECT_TRUE(busy.read().body().starts_with("GET /slow"));
}

// A client at its own cap makes room among its own connections; when all
// of them are being answered, its new connection is closed unanswered.
TEST(HttpServer, EachClientHasACapOfItsOwn) {
    ServerSettings settings = small();
    settings.clientConnectionLimit = 2;
    {
        Running running(settings);
        Client first(running.port());
        first.send("GET /a");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Client second(running.port());
        second.send("GET /b");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Client third(running.port());
        third.send(get("/c"));
        EXPECT_TRUE(third.read().body().starts_with("GET /c"));
        EXPECT_TRUE(first.closed());
    }
    {
        Running running(settings);
        Client a(running.port()), b(running.port());
        a.send(get("/slow"));
        b.send(get("/slow"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both being answered
        Client c(running.port());
        EXPECT_TRUE(c.closed());
        running.handler.letGo();
        EXPECT_TRUE(a.read().body().starts_with("GET /slow"));
    }
    // Loopback may be let through, for a site behind a proxy on the machine.
    settings.loopbackUncapped = true;
    Running running(settings);
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 4; ++i) {
        many.push_back(std::make_unique<Client>(running.port()));
        many.back()->send(get("/n"));
        EXPECT_TRUE(many.back()->read().body().starts_with("GET /n"));
    }
    for (auto& c : many) {
        c->send(get("/again"));
        EXPECT_TRUE(c->read().body().starts_with("GET /again"));
    }
}

TEST(HttpServer, BindNamesTheAddressInItsError) {
    HttpServer first(small());
    ASSERT_TRUE(first.bind());
    ServerSettings same = small();
    same.port = first.port();
    HttpServer second(same);
    Status bound = second.bind();
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().message.starts_with("listen tcp 127.0.0.1:" + std::to_string(same.port) + ": bind: "))
        << bound.error().message;
    ServerSettings bad = small();
    bad.address = "localhost";
    EXPECT_FALSE(HttpServer(bad).bind());
}

}  // namespace
