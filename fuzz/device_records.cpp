// Records a device keeps for itself (the stored app settings in each of its layouts, the custom
// theme and backup rows inside it, the recovery check, the support team's entry lists) are read
// back from the store: any bytes are refused cleanly, and what is accepted writes back to exactly
// its input. Three have no canonical check of their own: the theme and the backup row write back
// exactly when their check passes, the recovery check to bytes that read the same.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/account/recovery_check.hpp"
#include "vantrel/proto/support/team_entries.hpp"

namespace {

using namespace vantrel::proto;

void equal_or_abort(ByteView again, ByteView in) {
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
}

template <int Layout>
void layout(ByteView in, std::expected<AppSettings, ProtoError> (*read)(ByteView)) {
  const auto record = read(in);
  if (!record) return;
  const detail::AppSettingsLayout<Layout, const AppSettings> view{*record};
  const auto again = encode_versioned(view);
  if (!again) std::abort();
  equal_or_abort(*again, in);
}

// A value read at the start of the input with no canonical check of its own: when its check
// passes over the bytes it took, those bytes are what it writes.
template <class T, class Check>
void bare_value(ByteView in, Check check) {
  Reader r(in);
  T value{};
  if (!decode_value(r, value)) return;
  const ByteView taken = in.first(r.position());
  ExpectReader expect(taken);
  if (!check(expect, value) || !expect.at_end()) return;
  Bytes again;
  if (!encode_into(again, value)) std::abort();
  equal_or_abort(again, taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  layout<1>(in, decode_app_settings_layout1);
  layout<2>(in, decode_app_settings_layout2);
  layout<3>(in, decode_app_settings_layout3);
  layout<4>(in, decode_app_settings_layout4);
  layout<5>(in, decode_app_settings_layout5);
  layout<6>(in, decode_app_settings_layout6);
  layout<7>(in, decode_app_settings_layout7);
  layout<8>(in, decode_app_settings_layout8);
  if (auto s = decode_app_settings(in, [](const Theme&) { return true; })) {
    Bytes again;
    if (!encode_app_settings(*s, again)) std::abort();
    if (decode_app_settings(again, [](const Theme&) { return true; }) != s) std::abort();
  }

  {
    Reader r(in);
    if (auto theme = decode_theme(r); theme && *theme) {
      bare_value<Theme>(in.subspan(1), [](ExpectReader& e, const Theme& t) {
        return expect_theme(e, t).has_value();
      });
    }
  }
  bare_value<BackupConfig>(in, [](ExpectReader& e, const BackupConfig& c) {
    return expect_backup_config(e, c).has_value();
  });

  {
    // Read without a canonical check, so a longer varint than needed is taken too: what is read
    // writes back, in at most the bytes it took, to bytes that read to the same value.
    Reader r(in);
    if (auto state = decode_recovery_check_state(r)) {
      Bytes again;
      encode_recovery_check_state(*state, again);
      if (again.size() > r.position()) std::abort();
      Reader back(again);
      if (decode_recovery_check_state(back) != state || !back.at_end()) std::abort();
    }
  }

  if (auto list = decode_team_entry_list(in)) {
    const auto again = encode_team_entry_list(*list);
    if (size <= kTeamEntryListMaxLen) {
      if (!again) std::abort();
      equal_or_abort(*again, in);
    }
  }
  return 0;
}
