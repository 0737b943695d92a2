/*
 * Waits a bounded time for the client's first message after startup has failed, and answers it
 * with an error when it opens a session. answerOpeningRequest arms the timer in a shared
 * FirstLine, then starts readFirstLine detached, and whichever ends first decides, since the
 * reader cancels the timer once it has a line or input ends. The shared pointer keeps that state
 * alive for a reader still blocked after the wait has returned.
 */
#include "entry/opening_request.hpp"

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/client_output.hpp"
#include "platform/json_message.hpp"
#include "platform/text.hpp"

namespace velmorant {

namespace asio = boost::asio;

namespace {

// The first non-blank line, or nothing; shared with a read that may outlive
// the wait.
struct FirstLine {
    explicit FirstLine(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::optional<std::string> line;
    bool done = false;
};

asio::awaitable<void> readFirstLine(StdinReader& input, std::shared_ptr<FirstLine> first) {
    boost::system::error_code error;
    while (auto line = co_await input.next(error)) {
        const auto trimmed = trimSpaces(*line);
        if (trimmed.empty()) continue;
        first->line = std::string(trimmed);
        break;
    }
    first->done = true;
    first->timer.cancel();
}

bool opensSession(const MessageInfo& info) {
    return info.isObject && info.id && (info.method == "initialize" || info.method == "server/discover");
}

}  // namespace

asio::awaitable<void> answerOpeningRequest(StdinReader& input, std::string_view reason,
                                           std::chrono::milliseconds wait) {
    const auto executor = co_await asio::this_coro::executor;
    auto first = std::make_shared<FirstLine>(executor);
    first->timer.expires_after(wait);
    asio::co_spawn(executor, readFirstLine(input, first), asio::detached);
    // A reader that has already finished will not cancel the timer again, so the wait is skipped.
    // Cancellation and expiry both end the wait, and its error is ignored.
    if (!first->done) co_await first->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!first->line) co_return;
    const auto info = inspectMessage(*first->line);
    if (info && opensSession(*info)) ClientOutput().sendError(info->id, reason);
}

}  // namespace velmorant
