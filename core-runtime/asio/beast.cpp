// Beast's non-template code (HTTP parser, fields, WebSocket framing, its deflate), compiled once
// for the whole program under BOOST_BEAST_SEPARATE_COMPILATION.
#include <vantrel/runtime/asio.hpp>

#include <boost/beast/src.hpp>
