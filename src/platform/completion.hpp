#pragma once
// The one completion token of the connector: an awaitable operation whose
// result carries its error_code instead of throwing it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmorant {

inline constexpr auto errorAsValue = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace velmorant

#include <exception>

namespace velmorant {

// The completion of a coroutine spawned on its own: an exception that escaped
// it goes on to io_context::run(), where the entry reports it and ends the
// process, instead of vanishing.
inline void rethrowAtTop(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

}  // namespace velmorant
