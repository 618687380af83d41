#pragma once
// What every offsite destination shares: the one-byte error of its operations, the interface
// that stores a named body, and the source of bearer tokens that some destinations sign in with.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/runtime/asio.hpp"

namespace vantrel::api::offsite {

// The only error of a destination operation, of a token source and of building a destination.
enum class DestinationError : std::uint8_t {
  Unreachable = 0,  // no connection or answer, a time limit, a broken body, a missing folder
  Busy = 1,         // try later: 408, 429, 5xx
  Auth = 2,         // credentials missing, unreadable or refused
  Rejected = 3,     // the request or the configuration is unusable
  TooLarge = 4,     // the item is over a limit, or the destination is full
  Malformed = 5,    // an answer that cannot be understood
};

// "unreachable", "busy", "auth", "rejected", "too_large", "malformed".
std::string_view destination_error_text(DestinationError e) noexcept;

using PutResult = std::expected<void, DestinationError>;

// The 59 bytes of the probe file: a sentence, then CR LF.
std::span<const std::uint8_t> write_check_text() noexcept;

// A place that stores bodies under relative paths ("/"-separated). Shared between tasks: every
// implementation is safe to use from several at once.
class Destination {
 public:
  virtual ~Destination() = default;
  // Stores the body under the path, replacing what is there.
  virtual rt::awaitable<PutResult> put(std::string path, std::vector<std::uint8_t> body) = 0;
  // Puts the probe text under the path.
  rt::awaitable<PutResult> write_check(std::string path);
};

// Gives a bearer access token. Shared between tasks.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual rt::awaitable<std::expected<std::string, DestinationError>> token() = 0;
};

}  // namespace vantrel::api::offsite
