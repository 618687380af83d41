#pragma once
// The mark of a secret text put on the clipboard (a recovery phrase): a fresh random key and the
// HMAC-SHA256 of the text under that key, never the text itself. Whether the clipboard still
// holds the text is answered from the mark alone, in constant time; the digest is wiped with the
// mark.

#include <optional>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"

namespace vantrel::api {

class CopiedTextMark {
 public:
  // None when no key could be drawn.
  static std::optional<CopiedTextMark> of(std::string_view text);
  // Whether `text` is the marked one.
  bool matches(std::string_view text) const;

  CopiedTextMark(CopiedTextMark&&) noexcept = default;
  CopiedTextMark& operator=(CopiedTextMark&&) noexcept = default;
  ~CopiedTextMark();

 private:
  CopiedTextMark(crypto::Key32 key, const crypto::Digest32& digest);
  crypto::Key32 key_;
  crypto::Digest32 digest_{};
};

}  // namespace vantrel::api
