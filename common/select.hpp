#pragma once
// Waiting for the first of several waits: the first to complete wins, the
// others are cancelled and awaited before the result is handed back. The
// result's index says which won (a wait without a value gives monostate).
// Waits passed here must end promptly when cancelled: timers, the
// latest-value channel's waits and socket operations do.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tsr {

template <class... T>
auto first_of(boost::asio::awaitable<T>... waits) {
    using namespace boost::asio::experimental::awaitable_operators;
    return (... || std::move(waits));
}

}  // namespace tsr
