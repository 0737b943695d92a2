// The steps of an exchange over an in-memory stream: reading the final
// answer's head, and when a request may be sent a second time. Also the
// words a transport failure is told in.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http_connection.hpp"

namespace velmorant {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Parser = http::response_parser<http::buffer_body>;

// Pairs an in-memory stream with the read buffer that the steps keep across reads. Bytes read past
// a head stay in `buffer`, and the head tests look at them through `left`.
struct MemoryConnection {
    explicit MemoryConnection(asio::io_context& io) : stream(io) {}
    beast::test::stream stream;
    beast::flat_buffer buffer;
};

// Fills the timeout hook that the steps take. It does nothing, so no step in these tests can end
// by timing out; a read with no bytes and no close simply waits.
auto noTimeout = [](beast::test::stream&) {};

// Runs `task` on `io` to its end and gives its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // The completion handler rethrows a coroutine's exception, which then leaves io.run() and
    // fails the test. `restart` lets one io_context run again after an earlier run ran out of
    // work, as the HttpResend fixture does on each exchange. If the handler never ran, the failed
    // expectation is recorded and a default T is returned.
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
        if (failure) std::rethrow_exception(failure);
        result = std::move(value);
    });
    io.restart();
    io.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(T{});
}

// Copies what the buffer still holds. A flat_buffer keeps its readable bytes in one contiguous
// block, so one pointer and one size cover them all.
std::string left(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Each case runs twice: once with the whole answer there for a single read, and once one byte per
// read, so a head split at any point is also covered. The far end closes after the bytes, and that
// close is what ends the empty and cut cases.
TEST(HttpFinalHead, SkipsInterimAnswersAndEmptyLinesAndReportsACutHead) {
    const std::string ok = "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* name;
        std::string answer;  // then the app closes the connection
        error_code error;
        unsigned status;
        std::string left;  // bytes after the head, when they come in one read
    } cases[] = {
        {"a plain answer", ok, {}, 200, "ok"},
        {"interim answers first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok, {}, 200, "ok"},
        {"empty lines before the status line", "\r\n\n\r\n" + ok, {}, 200, "ok"},
        {"empty lines after an interim answer", "HTTP/1.1 102 Processing\r\n\r\n\r\n\n" + ok, {}, 200, "ok"},
        {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw", {}, 101, "raw"},
        {"nothing before the close", "", http::error::end_of_stream, 0, ""},
        {"only empty lines before the close", "\r\n\n", http::error::end_of_stream, 0, ""},
        {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", http::error::partial_message, 0, ""},
        {"a final head cut short after an interim one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2",
         http::error::partial_message, 0, ""},
        {"a CR that starts no empty line", "\r" + ok, http::error::bad_version, 0, ""},
        {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", http::error::bad_version, 0, ""},
    };
    for (const bool byteByByte : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", a byte at a time" : ", in one read"));
            asio::io_context io;
            MemoryConnection connection(io);
            // With read_size(1), each read on the stream returns at most one byte.
            if (byteByByte) connection.stream.read_size(1);
            connection.stream.append(c.answer);
            // Once the appended bytes are used up, further reads see end of stream. This turns
            // "nothing", "only empty lines" and the cut heads into errors instead of a read that
            // waits forever.
            connection.stream.close_remote();
            std::optional<Parser> parser;
            const auto ec = run(io, readFinalHead(connection.stream, connection.buffer, parser, noTimeout));
            EXPECT_EQ(ec, c.error) << ec.message();
            // The status and fields are checked only when the error came out as expected and is no
            // error.
            if (ec != c.error || c.error) continue;
            EXPECT_EQ(parser->get().result_int(), c.status);
            if (c.status == 200) {
                EXPECT_EQ(parser->get()["X-Final"], "yes");
                // Link appears only in the 103 interim head. Finding no Link field shows that the
                // parser was reset before the final head was read.
                EXPECT_EQ(parser->get().count("Link"), 0u);  // the interim answer's fields are gone
            }
            if (!byteByByte) {
                EXPECT_EQ(left(connection.buffer), c.left);
            }
        }
    }
}

// No close_remote here, so only the head limit can end the read. headLimit + 2 newlines go past
// the limit even if each one counts as an empty line before a status line. The test expects
// header_limit and not a wait for more bytes.
TEST(HttpFinalHead, EndlessEmptyLinesEndAtTheHeadLimit) {
    asio::io_context io;
    MemoryConnection connection(io);
    connection.stream.append(std::string(headLimit + 2, '\n'));
    std::optional<Parser> parser;
    EXPECT_EQ(run(io, readFinalHead(connection.stream, connection.buffer, parser, noTimeout)),
              http::error::header_limit);
}

// An app at the far end of an in-memory connection: it sees what the client
// writes and has its answer waiting.
class MemoryApp {
public:
    // Each connection links a new client stream to app_. The answer is placed where the client
    // will read it, and received() returns what app_ has taken in from the client's writes.
    explicit MemoryApp(asio::io_context& io) : io_(io), app_(io) {}
    std::unique_ptr<MemoryConnection> connection(const std::string& answer, bool thenClose) {
        auto connection = std::make_unique<MemoryConnection>(io_);
        connection->stream.connect(app_);
        connection->stream.append(answer);
        // thenClose closes the app's side after the answer, so a read past it sees end of stream.
        if (thenClose) connection->stream.close_remote();
        return connection;
    }
    std::string received() const { return std::string(app_.str()); }

private:
    asio::io_context& io_;
    beast::test::stream app_;
};

// A connection whose far end is gone: a write on it fails.
std::unique_ptr<MemoryConnection> deadConnection(asio::io_context& io) {
    auto connection = std::make_unique<MemoryConnection>(io);
    beast::test::stream gone(io);
    connection->stream.connect(gone);
    return connection;
}

class HttpResend : public ::testing::Test {
protected:
    // The request is sent as two buffers: every byte but the last two, then those two. The tests
    // compare what the app received with the whole text, so both buffers must arrive, in order and
    // once.
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 2\r\n\r\n{}";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

    error_code exchange(std::unique_ptr<MemoryConnection>& connection, bool reused) {
        const RequestBuffers message{asio::buffer(request.data(), request.size() - 2),
                                     asio::buffer(request.data() + request.size() - 2, 2)};
        // Counts each request for a new connection. Each one is linked to `fresh` with the empty
        // 200 answer waiting and its far end left open.
        auto connectFresh = [this]() -> asio::awaitable<std::pair<error_code, std::unique_ptr<MemoryConnection>>> {
            ++freshConnections;
            co_return std::pair{error_code{}, fresh.connection(answer, false)};
        };
        // `connection` is passed by reference. The tests expect it to be replaced by the fresh one
        // after a resend, and set to null when the exchange fails.
        return run(io, sendAndReadHead(connection, reused, message, parser, connectFresh, noTimeout));
    }

    asio::io_context io;
    MemoryApp fresh{io};
    int freshConnections = 0;
    std::optional<Parser> parser;
};

TEST_F(HttpResend, AFailedSendOnAReusedConnectionGoesOnceMoreOnAFreshOne) {
    auto connection = deadConnection(io);
    // The reused dead connection fails while sending. The request then goes once to a fresh
    // connection, which receives it whole and answers 200, and `connection` ends up holding that
    // fresh connection.
    EXPECT_EQ(exchange(connection, true), error_code{});
    EXPECT_EQ(freshConnections, 1);
    EXPECT_EQ(fresh.received(), request);
    EXPECT_EQ(parser->get().result_int(), 200u);
    ASSERT_NE(connection, nullptr);
}

TEST_F(HttpResend, AFailedSendOnAFreshConnectionIsReturned) {
    auto connection = deadConnection(io);
    // On a fresh connection the same write failure is returned unchanged, no other connection is
    // asked for, and the failed one is dropped.
    EXPECT_EQ(exchange(connection, false), asio::error::connection_reset);
    EXPECT_EQ(freshConnections, 0);
    EXPECT_EQ(connection, nullptr);
}

TEST_F(HttpResend, ARequestWrittenInFullIsNeverSentAgain) {
    // The app reads the request and closes the connection without an answer,
    // or with half of one: it may have acted on the request.
    for (const std::string cut : {"", "HTTP/1.1 200 O"}) {
        // Each cut gets its own app, whose connection holds only that partial answer and then
        // closes.
        MemoryApp app(io);
        auto connection = app.connection(cut, true);
        // The connection counts as reused, yet the app has taken the whole request. The failure to
        // read an answer must be returned, with no fresh connection and no second send.
        EXPECT_NE(exchange(connection, true), error_code{}) << cut;
        EXPECT_EQ(app.received(), request);
        EXPECT_EQ(freshConnections, 0);
        EXPECT_EQ(connection, nullptr);
    }
}

// Only a failure while sending on a reused connection, and only with a reset or a broken pipe,
// leads to a resend. An abort or a timeout while sending does not, and nothing that fails while
// waiting for the head does.
TEST(HttpResendRule, OnlyASendThatFailedOnAReusedConnection) {
    struct Case {
        bool reused;
        FailedWhile stage;
        error_code error;
        bool again;
    } cases[] = {
        {true, FailedWhile::sending, asio::error::connection_reset, true},
        {true, FailedWhile::sending, asio::error::broken_pipe, true},
        {false, FailedWhile::sending, asio::error::connection_reset, false},
        {true, FailedWhile::awaitingHead, http::error::end_of_stream, false},
        {true, FailedWhile::awaitingHead, asio::error::connection_reset, false},
        {true, FailedWhile::sending, asio::error::operation_aborted, false},
        {true, FailedWhile::sending, beast::error::timeout, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sendAgainOnFreshConnection(c.reused, c.stage, c.error), c.again)
            << c.reused << " " << static_cast<int>(c.stage) << " " << c.error.message();
}

// Stream ends and broken pipes share one text, and every parse error here shares another. The
// client's own errors have their own texts, and any other error falls back to its system message,
// as host_unreachable shows.
TEST(HttpFailureText, TransportFailuresInTheConnectorsWords) {
    const std::string closed = "the app closed the connection before its answer was complete";
    const std::string notHttp = "the app's answer was not valid HTTP";
    struct Case {
        error_code error;
        std::string text;
    } cases[] = {
        {http::error::end_of_stream, closed},
        {http::error::partial_message, closed},
        {asio::error::eof, closed},
        {asio::error::broken_pipe, closed},
        {beast::error::timeout, "the app did not answer in time"},
        {asio::error::connection_refused, "Connection refused"},
        {asio::error::connection_reset, "the app reset the connection"},
        {makeError(HttpClientError::portOutOfRange), "port out of range"},
        {makeError(HttpClientError::lineBreakInHeader), "a header value holds a line break"},
        {http::error::bad_version, notHttp},
        {http::error::bad_field, notHttp},
        {http::error::bad_chunk, notHttp},
        {http::error::header_limit, notHttp},
        {asio::error::host_unreachable, error_code(asio::error::host_unreachable).message()},
    };
    for (const auto& c : cases) EXPECT_EQ(describeFailure(c.error), c.text) << c.error.message();
}

}  // namespace
}  // namespace velmorant
