/*
 * Unwraps prefixed base64url text; the length limit applies after trimming and counts the prefix.
 */
#include "vantrel/proto/text/link_text.hpp"

#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::proto::detail {

std::optional<Bytes> link_text_bytes(std::string_view prefix, std::size_t max_len,
                                     std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.size() > max_len) return std::nullopt;
  if (!t.starts_with(prefix)) return std::nullopt;
  // Text that is the prefix alone gives empty bytes, not a failure.
  return base64url_decode(t.substr(prefix.size()));
}

}  // namespace vantrel::proto::detail
