#pragma once
// Overwriting a text that carried a secret (a pasted grant, binding or link) over its whole
// buffer, up to its capacity and not only its length, so the block it is released with holds
// none of it.

#include <string>

#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

// Overwrites `text`'s whole buffer with zeros and empties it.
inline void wipe_text(std::string& text) noexcept {
  text.resize(text.capacity());  // within capacity: no allocation
  wipe_bytes(text.data(), text.size());
  text.clear();
}

// Wipes a text's whole buffer (wipe_text) when it goes out of scope.
struct WipeTextOnExit {
  std::string& text;
  ~WipeTextOnExit() { wipe_text(text); }
};

}  // namespace vantrel::proto
