// Asio's non-template code, compiled once for the whole program (the runtime target makes every
// user of Asio see BOOST_ASIO_SEPARATE_COMPILATION, so no other file compiles it).
#include <vantrel/runtime/asio.hpp>

#include <boost/asio/impl/src.hpp>
