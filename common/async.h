#pragma once
// The coroutine type of every asynchronous operation in the engine.
//
// Operations are C++20 coroutines on the async runtime. They start when
// awaited and honour the cancellation of the awaiting coroutine: cancelling
// the task (or losing a race against a timer) ends the pending wait, and
// the object may then only be dropped or shut down. Arguments passed by
// reference must stay alive until the awaited operation completes, so await
// such operations at once. Completions that originate on foreign threads are
// posted to the owning executor, never run inline.

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace quarn {

template <class T>
using Task = boost::asio::awaitable<T>;

using ByteSpan = std::span<std::uint8_t>;
using ConstByteSpan = std::span<const std::uint8_t>;

}  // namespace quarn
