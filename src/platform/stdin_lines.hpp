#pragma once
// Standard input as a stream of lines, read without holding up the executor:
// while the reader waits for the client, the Bridge's work goes on. Lines end
// at LF, CR LF or a lone CR. Bytes are handed over as they came, valid UTF-8
// or not.
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "platform/line_splitter.hpp"

namespace velmorant {

class StdinLines {
public:
    explicit StdinLines(const boost::asio::any_io_executor& executor, int fd = 0);

    // The next line; nothing at the end of input. A read error (not the end)
    // is reported through `error`.
    boost::asio::awaitable<std::optional<std::string>> next(boost::system::error_code& error);

private:
    boost::asio::awaitable<boost::system::error_code> readMore();

    int fd_;
    // Pipes, sockets and terminals are waited on; a regular file (or
    // /dev/null) cannot be, and never blocks, so it is simply read.
    boost::asio::posix::stream_descriptor readiness_;
    bool pollable_ = false;
    bool ended_ = false;
    LineBuffer buffer_;
    std::deque<std::string> lines_;
};

}  // namespace velmorant
