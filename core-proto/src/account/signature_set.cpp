/*
 * Encodes and decodes a signature set, and checks its contents against fixed limits. The codec
 * functions do not call `validate_signature_set`, which is a separate step for the caller and
 * stops at the first broken rule.
 */
#include "vantrel/proto/account/signature_set.hpp"

#include <algorithm>

#include "text/text_rules.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::proto {

using text_rules::has_control_char;
using text_rules::is_blank;

std::expected<Bytes, ErrorKind> encode_signature_set(const SignatureSet& set) {
  auto out = encode_versioned(set);
  // Every encoding error becomes `Internal`; the underlying cause is not passed on.
  if (!out) return std::unexpected(ErrorKind::Internal);
  return std::move(*out);
}

std::expected<SignatureSet, ProtoError> decode_signatures(ByteView row) {
  return decode_versioned_max<SignatureSet>(row, kMaxSignatureRow);
}

namespace {

// "sig-", 16 lower-case hex digits, then ".png" or ".jpg".
bool valid_image_key(std::string_view k) {
  // The exact length, 4 + 16 + 4 = 24, comes first so that the later `substr` calls stay in range:
  // digits at 4 to 19, extension from 20.
  if (k.size() != 24 || k.substr(0, 4) != "sig-") return false;
  for (char c : k.substr(4, 16)) {
    if (!is_lower_hex_digit(c)) return false;
  }
  const auto ext = k.substr(20);
  return ext == ".png" || ext == ".jpg";
}

}  // namespace

std::expected<void, ErrorKind> validate_signature_set(const SignatureSet& set) {
  const auto invalid = std::unexpected(ErrorKind::InvalidSettings);
  if (set.forward.size() > 16) return invalid;
  for (const auto& [identity, name] : set.forward) {
    if (identity.empty() || identity.size() > 320 || has_control_char(identity)) return invalid;
    if (name.size() > 128 || is_blank(name) || has_control_char(name)) return invalid;
  }
  // Unlike the names above, these details may be empty or blank.
  for (const std::string* t : {&set.details.title, &set.details.department, &set.details.company,
                               &set.details.phone, &set.details.mobile}) {
    if (t->size() > 128 || has_control_char(*t)) return invalid;
  }
  if (set.images.size() > 24) return invalid;
  std::size_t total = 0;
  for (const auto& [key, image] : set.images) {
    total += image.data.size();
    if (!valid_image_key(key)) return invalid;
    // Each image has its own limit here, while the sum of all sizes is judged after the loop.
    if (image.data.empty() || image.data.size() > kMaxSignatureImage) return invalid;
    if (image.content_type != "image/png" && image.content_type != "image/jpeg") return invalid;
  }
  if (total > kMaxSignatureImages) return invalid;
  return {};
}

}  // namespace vantrel::proto
