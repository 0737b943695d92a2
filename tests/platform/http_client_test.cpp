// The HTTP client against a scripted app on a loopback port: which
// connections are used again, that a request read by the app is never sent
// twice, and answers read whole.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http_client.hpp"

namespace velmorant {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto use = asio::as_tuple(asio::use_awaitable);

// Waits until `done()` holds, looking every millisecond; false when it never
// did within a generous bound.
template <class Done>
asio::awaitable<bool> waitUntil(Done done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (done()) co_return true;
        timer.expires_after(1ms);
        co_await timer.async_wait(use);
    }
    co_return done();
}

tcp_info tcpInfo(tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size);
    return info;
}

struct Answer {
    std::string bytes;
    bool thenClose = false;  // close the connection after the bytes
};

// A tiny app on a loopback port. It answers each request, on whatever
// connection it comes, with the next scripted answer and counts the requests
// on each connection.
class ScriptedApp {
public:
    explicit ScriptedApp(asio::io_context& io) : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
        asio::co_spawn(io, accept(), asio::detached);
    }

    std::int64_t port() const { return acceptor_.local_endpoint().port(); }
    std::deque<Answer> answers;
    std::vector<int> requestsPerConnection;

    // Sends `bytes` on a connection, or closes its sending side when there are
    // none, and waits until the client's end has taken them in.
    asio::awaitable<bool> sendAndWait(std::size_t connection, std::string bytes) {
        auto& socket = *sockets_.at(connection);
        if (bytes.empty()) {
            socket.shutdown(tcp::socket::shutdown_send);
            co_return co_await waitUntil([&] { return tcpInfo(socket).tcpi_state == TCP_FIN_WAIT2; });
        }
        co_await asio::async_write(socket, asio::buffer(bytes), use);
        co_return co_await waitUntil([&] { return tcpInfo(socket).tcpi_unacked == 0; });
    }

    void stop() {
        acceptor_.close();
        for (auto& socket : sockets_) socket->close();
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(use);
            if (ec) co_return;
            sockets_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
            requestsPerConnection.push_back(0);
            asio::co_spawn(acceptor_.get_executor(), serve(sockets_.size() - 1), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::size_t index) {
        auto socket = sockets_[index];
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [ec, n] = co_await http::async_read(*socket, buffer, request, use);
            if (ec) co_return;
            ++requestsPerConnection[index];
            if (answers.empty()) {
                socket->close();
                co_return;
            }
            const Answer answer = answers.front();
            answers.pop_front();
            co_await asio::async_write(*socket, asio::buffer(answer.bytes), use);
            if (answer.thenClose) {
                socket->close();
                co_return;
            }
        }
    }

    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

struct Outcome {
    error_code error;
    int status = 0;
    std::string body;
};

std::string plainAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The scripted app and a client on one event loop.
struct Loopback {
    // Runs the test's steps, a coroutine, to their end. The loop stops with
    // them: after a large answer the client's timer that gives memory back
    // would keep it running for a while.
    template <class Steps>
    void run(Steps steps) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io, steps(), [&](std::exception_ptr e) {
            failure = e;
            done = true;
            app.stop();
            io.stop();
        });
        io.run();
        EXPECT_TRUE(done);
        if (failure) std::rethrow_exception(failure);
    }

    // One request, its body read whole unless told otherwise.
    asio::awaitable<Outcome> exchange(bool readBody = true) {
        HttpRequest request{http::verb::post, app.port(), "/mcp", {}, "{}"};
        auto [error, exchange] = co_await client.open(std::move(request), HttpTimeout::inactivity(30s));
        Outcome outcome;
        outcome.error = error;
        if (error) co_return outcome;
        outcome.status = exchange->status();
        if (readBody) outcome.error = co_await exchange->readAll(outcome.body);
        co_return outcome;
    }

    asio::io_context io;
    ScriptedApp app{io};
    HttpClient client{io.get_executor()};
};

TEST(HttpClientOverLoopback, AConnectionIsUsedAgainOnlyAfterAnAnswerThatEndedCleanly) {
    const std::string big(3 * 1024 * 1024 + 7, 'x');
    struct Case {
        const char* name;
        std::string first;
        std::optional<std::string> afterwards;  // sent once the answer was read; empty: the app closes its side
        bool readBody;
        bool usedAgain;
    } cases[] = {
        {"a clean answer", plainAnswer("ok"), std::nullopt, true, true},
        // A large body is read past the parser, straight into its place.
        {"a large clean answer", plainAnswer(big), std::nullopt, true, true},
        {"bytes past a large stated length", plainAnswer(big) + "XX", std::nullopt, true, false},
        {"the app closed the idle connection", plainAnswer("ok"), "", true, false},
        {"stray bytes after the answer was read", plainAnswer("ok"), "XX", true, false},
        {"bytes past the stated length", plainAnswer("ok") + "XX", std::nullopt, true, false},
        {"a body on a 204", "HTTP/1.1 204 No Content\r\n\r\n{}", std::nullopt, true, false},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", std::nullopt,
         true, false},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", std::nullopt, true, false},
        {"a 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", std::nullopt,
         true, false},
        {"a body left unread", plainAnswer("ok"), std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback loopback;
        loopback.app.answers = {{c.first}, {plainAnswer("second")}};
        Outcome first, second;
        bool bytesTaken = true;
        loopback.run([&]() -> asio::awaitable<void> {
            first = co_await loopback.exchange(c.readBody);
            if (c.afterwards) bytesTaken = co_await loopback.app.sendAndWait(0, *c.afterwards);
            second = co_await loopback.exchange();
        });
        EXPECT_FALSE(first.error) << first.error.message();
        EXPECT_TRUE(bytesTaken);
        EXPECT_FALSE(second.error) << second.error.message();
        EXPECT_EQ(second.body, "second");
        EXPECT_EQ(loopback.app.requestsPerConnection, (c.usedAgain ? std::vector<int>{2} : std::vector<int>{1, 1}));
    }
}

TEST(HttpClientOverLoopback, ARequestTheAppReadIsNeverSentAgain) {
    // The second request goes on the connection of the first, and the app
    // reads it and closes the connection without an answer.
    Loopback loopback;
    loopback.app.answers = {{plainAnswer("ok")}, {"", true}};
    Outcome first, second;
    loopback.run([&]() -> asio::awaitable<void> {
        first = co_await loopback.exchange();
        second = co_await loopback.exchange();
    });
    EXPECT_FALSE(first.error);
    EXPECT_EQ(second.error, http::error::end_of_stream);
    EXPECT_EQ(describeFailure(second.error), "the app closed the connection before its answer was complete");
    EXPECT_EQ(loopback.app.requestsPerConnection, std::vector<int>{2});
}

TEST(HttpClientOverLoopback, AnswersAreReadWhole) {
    const std::string big(3 * 1024 * 1024 + 7, 'x');
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < big.size(); at += 100000) {
        const auto piece = big.substr(at, 100000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked.append(size).append(piece).append("\r\n");
    }
    chunked.append("0\r\n\r\n");
    struct Case {
        const char* name;
        Answer answer;
        Outcome expected;
    } cases[] = {
        {"empty lines before the status line", {"\r\n\r\n" + plainAnswer("ok")}, {{}, 200, "ok"}},
        {"an interim answer first", {"HTTP/1.1 100 Continue\r\n\r\n" + plainAnswer("ok")}, {{}, 200, "ok"}},
        {"a large body of stated length", {plainAnswer(big)}, {{}, 200, big}},
        {"a large chunked body", {chunked}, {{}, 200, big}},
        {"a large body up to the close", {"HTTP/1.1 200 OK\r\n\r\n" + big, true}, {{}, 200, big}},
        // A length far beyond memory claims none before the bytes come.
        {"a false length", {"HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\nabc", true},
         {http::error::partial_message, 200, "abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback loopback;
        loopback.app.answers = {c.answer};
        Outcome outcome;
        loopback.run([&]() -> asio::awaitable<void> { outcome = co_await loopback.exchange(); });
        EXPECT_EQ(outcome.error, c.expected.error) << outcome.error.message();
        EXPECT_EQ(outcome.status, c.expected.status);
        EXPECT_TRUE(outcome.body == c.expected.body) << outcome.body.size() << " bytes";
    }
}

}  // namespace
}  // namespace velmorant
