/*
 * Remembers a text as a digest under a fresh random key instead of keeping the text, so that a
 * later text can be compared with it.
 */
#include "vantrel/api/account/copied_text.hpp"

#include <utility>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::api {

CopiedTextMark::CopiedTextMark(crypto::Key32 key, const crypto::Digest32& digest)
    : key_(std::move(key)), digest_(digest) {}

CopiedTextMark::~CopiedTextMark() { crypto::wipe(digest_); }

// Gives no mark when random key generation fails, so the caller must handle an empty result.
std::optional<CopiedTextMark> CopiedTextMark::of(std::string_view text) {
  auto key = crypto::random_key32();
  if (!key) return std::nullopt;
  const crypto::Digest32 digest = crypto::hmac_sha256(key->view(), proto::as_bytes(text));
  return CopiedTextMark(std::move(*key), digest);
}

bool CopiedTextMark::matches(std::string_view text) const {
  crypto::Digest32 read = crypto::hmac_sha256(key_.view(), proto::as_bytes(text));
  const bool same = crypto::constant_time_eq(read, digest_);
  crypto::wipe(read);
  return same;
}

}  // namespace vantrel::api
