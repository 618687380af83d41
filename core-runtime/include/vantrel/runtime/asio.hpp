#pragma once
// The one header through which the core includes Boost.Asio. Everything above the runtime uses
// Asio's sockets and `awaitable` through this file, never Asio's own scheduler or timers.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

// clang does not announce coroutine support the way Boost 1.74 detects it.
#if defined(__clang__)
#ifndef BOOST_ASIO_HAS_CO_AWAIT
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif
#ifndef BOOST_ASIO_HAS_STD_COROUTINE
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif
#endif

// Asio's non-template code is compiled once, in vantrel-asio, whose targets define this.
#ifndef BOOST_ASIO_SEPARATE_COMPILATION
#error "link vantrel::runtime or vantrel::asio: their compile definitions select how Asio is built"
#endif

#include <boost/asio.hpp>

namespace vantrel::rt {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
}  // namespace vantrel::rt
