// Stored ratchet sessions and app-lock rows come back from the store, archive node cards are
// pasted by an administrator: any bytes are refused cleanly. The stored rows are not read
// canonically (a varint may be written long), so what is accepted must write back to bytes that
// read again and write back to themselves; a card text writes back to exactly its trimmed input,
// and only with a valid self-signature.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/crypto/delivery/ratchet_session.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const proto::ByteView in(data, size);
  if (auto session = crypto::decode_ratchet_session(in)) {
    auto once = crypto::encode_ratchet_session(*session);
    if (!once) std::abort();
    auto read_again = crypto::decode_ratchet_session(*once);
    if (!read_again) std::abort();
    auto twice = crypto::encode_ratchet_session(*read_again);
    if (!twice || *twice != *once) std::abort();
  }
  if (auto row = crypto::read_app_lock_row(in)) {
    if (row->format != 1) std::abort();
    auto read_again = crypto::read_app_lock_row(proto::encode_engine_settings(*row));
    if (!read_again || *read_again != *row) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto card = crypto::parse_archive_node_text(text)) {
    if (!crypto::verify_archive_node_card(*card)) std::abort();
    auto again = proto::encode_archive_node_text(*card);
    if (!again || *again != proto::trim_white_space(text)) std::abort();
  }
  return 0;
}
