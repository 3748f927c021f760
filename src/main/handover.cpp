#include "handover.hpp"

#include "json/json.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Enough for any state answer; the rest of a longer body is not needed.
constexpr std::size_t answerLimit = 4 * 1024 * 1024;

}  // namespace

bool runningCopyAnswers(unsigned short port, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> request(http::verb::get, "/api/state", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::response_parser<http::string_body> parser;
    parser.body_limit(answerLimit);
    bool answered = false;

    // One deadline for the whole exchange: connect, request, answer.
    stream.expires_after(timeout);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    stream.async_connect(endpoint, [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
                if (ec) return;
                auto parsed = json::parseFirst(parser.get().body());
                if (!parsed.value || parsed.value->kind != json::Value::Kind::object) return;
                for (const auto& member : parsed.value->members)
                    if (member.first == "session") answered = true;
            });
        });
    });
    io.run();
    beast::error_code ec;
    stream.socket().close(ec);
    return answered;
}
