#pragma once
// Standard input as a stream of lines. A thread of its own reads the
// descriptor with plain blocking reads and hands the lines to the executor,
// so the descriptor the client gave us is never changed: no non-blocking
// mode is set on it (that flag would land on the open file description the
// client, a terminal or a shell shares with us, and stay after we exit).
//
// Lines end at LF, CR LF or a lone CR. Bytes are handed over as they came,
// valid UTF-8 or not. The reader stays a bounded way ahead of its consumer:
// once `aheadLines` lines or `aheadBytes` bytes wait, it stops reading and
// the pipe pushes back on the client.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace velmorant {

class StdinReader {
public:
    static constexpr std::size_t aheadLines = 32;
    static constexpr std::size_t aheadBytes = 4 * 1024 * 1024;

    // Starts the reading thread at once. The thread is never joined: the
    // process ends while it may still wait in read().
    explicit StdinReader(const boost::asio::any_io_executor& executor, int fd = 0);
    ~StdinReader();
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

    // The next line; nothing at the end of input. A read error (not the end)
    // is reported through `error`. A line too large for the memory the
    // process may use throws std::bad_alloc here, as any allocation would.
    boost::asio::awaitable<std::optional<std::string>> next(boost::system::error_code& error);

    // What the reading thread and the consumer share.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Whether descriptor 0 is open at all; the error when it is not. Checked at
// start, before any descriptor of our own could take its number.
boost::system::error_code checkStdinOpen();

}  // namespace velmorant
