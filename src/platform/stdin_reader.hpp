#pragma once
// Standard input as a stream of lines, read without ever changing the
// descriptor the client gave us: no non-blocking mode is set on it (that flag
// would land on the open file description the client, a terminal or a shell
// shares with us, and stay after we exit).
//
// Where the system can watch the descriptor (a pipe, a socket, a terminal on
// Linux), the event loop waits for it through an epoll instance of our own
// that holds it, and reads it only once it is ready, so a plain read never
// blocks; a line then reaches the relay in the same turn of the loop that saw
// it arrive. Elsewhere (a regular file, /dev/null, systems without epoll) a
// thread of its own reads it with blocking reads and hands the lines over.
//
// Lines end at LF, CR LF or a lone CR. Bytes are handed over as they came,
// valid UTF-8 or not. The reader stays a bounded way ahead of its consumer:
// at most one read (64 KiB) on the event loop; on the thread, once
// `aheadLines` lines or `aheadBytes` bytes wait, it stops reading and the
// pipe pushes back on the client.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace velmorant {

class StdinReader {
public:
    static constexpr std::size_t readSize = 64 * 1024;
    static constexpr std::size_t aheadLines = 32;
    static constexpr std::size_t aheadBytes = 4 * 1024 * 1024;

    // Starts reading at once. A reading thread is never joined: the process
    // ends while it may still wait in read().
    // What to do when the reading thread fails and cannot even tell the event
    // loop (waking it would need memory there is none of): the caller ends
    // the process with the reason. Called on the reading thread; it must not
    // allocate and must not return.
    using Stranded = void (*)(const char* what) noexcept;

    explicit StdinReader(const boost::asio::any_io_executor& executor, int fd = 0, Stranded stranded = nullptr);
    ~StdinReader();
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

    // The next line; nothing at the end of input. A read error (not the end)
    // is reported through `error`. A line too large for the memory the
    // process may use throws std::bad_alloc here, as any allocation would.
    boost::asio::awaitable<std::optional<std::string>> next(boost::system::error_code& error);

    // The two ways of reading.
    class Source;
    class LoopSource;
    class ThreadSource;

private:
    std::unique_ptr<Source> source_;
};

// Whether descriptor 0 is open at all; the error when it is not. Checked at
// start, before any descriptor of our own could take its number.
boost::system::error_code checkStdinOpen();

}  // namespace velmorant
