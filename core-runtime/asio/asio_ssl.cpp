// Asio's TLS streams over OpenSSL, compiled once; in an object of its own, so that a program
// without TLS pulls in no OpenSSL code.
#include <vantrel/runtime/asio.hpp>

#include <boost/asio/ssl/impl/src.hpp>
