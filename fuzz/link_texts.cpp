// Any bytes, read as every link text of the organisation, invitation and join kinds, as an
// introduction text, as an invite link and as an account deletion statement: nothing crashes, a
// text that reads is exactly (after trimming) the text its writer makes of the record, and an
// invite link that reads, written in the app form, reads back to the same link. As base64 of both
// alphabets, a text that reads is the text its writer makes of the bytes, and the standard reader
// answers the same over the text's own storage.
#include <cstdlib>
#include <string>
#include <string_view>

#include "round_trip.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/identity/account_delete.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace {

template <class T, class Encode>
void check(std::string_view text, const std::optional<T>& record, Encode encode) {
  if (!record) return;
  auto again = encode(*record);
  if (!again || *again != vantrel::proto::trim_white_space(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::proto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, parse_org_admin_text(text), [](const auto& r) { return encode_org_admin_text(r); });
  check(text, parse_org_sync_text(text), [](const auto& r) { return encode_org_sync_text(r); });
  check(text, parse_org_grant_text(text), [](const auto& r) { return encode_org_grant_text(r); });
  check(text, parse_org_rekey_text(text), [](const auto& r) { return encode_org_rekey_text(r); });
  for (const InviteKind kind : {InviteKind::Organisation, InviteKind::Family}) {
    check(text, parse_invite_text(kind, text),
          [kind](const auto& r) { return encode_invite_text(r, kind); });
    check(text, parse_join_text(kind, text),
          [kind](const auto& r) { return encode_join_text(r, kind); });
  }
  check(text, read_introduction_text(text), [](const auto& r) { return introduction_text(r); });
  if (const auto link = parse_invite_link(text, "vantrel", 1'700'000'000)) {
    const auto again = parse_invite_link(format_invite_link(*link, "vantrel"), "vantrel", 0);
    if (!again || *again != *link) std::abort();
  }
  const auto bytes = base64_decode(text);
  if (bytes && base64_encode(*bytes) != text) std::abort();
  std::string own(text);
  const bool read_in_place = base64_decode_in_place(own);
  if (read_in_place != bytes.has_value()) std::abort();
  if (read_in_place && Bytes(own.begin(), own.end()) != *bytes) std::abort();
  if (const auto url = base64url_decode(text); url && base64url_encode(*url) != text) std::abort();
  vantrel::fuzz::expect_versioned_round_trip<AccountDeleteStatement>(ByteView(data, size));
  return 0;
}
