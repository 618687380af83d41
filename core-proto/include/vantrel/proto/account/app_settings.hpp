#pragma once
// The stored application settings of an account: the twelve synced sections, the custom theme and
// the local backup configuration, kept as one row. The row has eight layouts; each appends
// fields to the one before, all begin with the format version 0, and an older row is recognised
// by its shorter field list. Only layout 8 is written; a row in any layout is read and comes
// back as a layout-8 record, its missing fields at their defaults.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vantrel/proto/account/backup_config.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/account/theme.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

struct AppSettings {
  SettingsSections sections;
  std::optional<Theme> custom_theme;
  BackupConfig backup;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

inline constexpr std::string_view kAppSettingsTable = "app_settings";
inline constexpr Id16 kAppSettingsRow = {0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E,
                                         0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E};
// The longest row that is read, and the longest the writer may produce.
inline constexpr std::size_t kAppSettingsMaxLen = 4194304;
// The longest section record: the largest value the sync log carries.
inline constexpr std::size_t kSettingsSectionMaxLen = 524288;

// The settings of a fresh account, and the values older layouts give their missing fields.
AppSettings default_app_settings();

// Appends layout 8 (the byte 0, then the 17 fields) to `out`. Only a text that is not UTF-8
// fails, and then `out` is left as it was.
std::expected<void, ProtoError> encode_app_settings(const AppSettings& record, Bytes& out);

// Each reads the whole input as its layout: the version, the layout's fields, nothing after them
// and the canonical check. The fields the layout lacks hold their defaults.
std::expected<AppSettings, ProtoError> decode_app_settings_layout1(ByteView in);
std::expected<AppSettings, ProtoError> decode_app_settings_layout2(ByteView in);
std::expected<AppSettings, ProtoError> decode_app_settings_layout3(ByteView in);
std::expected<AppSettings, ProtoError> decode_app_settings_layout4(ByteView in);
std::expected<AppSettings, ProtoError> decode_app_settings_layout5(ByteView in);
std::expected<AppSettings, ProtoError> decode_app_settings_layout6(ByteView in);
std::expected<AppSettings, ProtoError> decode_app_settings_layout7(ByteView in);
std::expected<AppSettings, ProtoError> decode_app_settings_layout8(ByteView in);

// The check a present custom theme must pass (the theme rules need the installed fonts, so the
// settings layer supplies it). An empty check accepts no theme.
using ThemeCheck = std::function<bool(const Theme&)>;

// Every bound of the record: the sections' limits, the backup bounds and the theme check.
bool valid_app_settings(const AppSettings& record, const ThemeCheck& theme_check);

// Whether the record can be stored and its sections synced: its encoding at most 4,194,304
// bytes and every section record at most 524,288. A record that breaks either would be stored
// but never read back or synced, so it is refused with invalid_settings before any save.
std::expected<void, ErrorKind> app_settings_fits(const AppSettings& record);

// Reads the stored row: over 4,194,304 bytes refused unread; layouts 8 down to 1, the first that
// reads the whole input wins; then the record must pass valid_app_settings. Any failure is
// storage_failed and nothing of the record is kept.
std::expected<AppSettings, ErrorKind> decode_app_settings(ByteView in,
                                                          const ThemeCheck& theme_check);

namespace detail {

template <class T>
inline constexpr bool is_tuple_v = false;
template <class... Ts>
inline constexpr bool is_tuple_v<std::tuple<Ts...>> = true;

// The number of stored fields after the version in layout 1 to 8.
constexpr std::size_t app_settings_field_count(int layout) noexcept {
  return layout < 8 ? 8 + static_cast<std::size_t>(layout) : 17;
}

// Calls `op` on the first `count` stored fields in their wire order. A section is written by its
// own field list, so its bytes are its section record's without the version; discovery and
// searches stand split where the row splits them (a tuple of references is walked element by
// element).
template <class S, class Op>
WireResult walk_app_settings(S& a, std::size_t count, Op&& op) {
  auto& x = a.sections;
  auto& d = x.discovery;
  std::size_t i = 0;
  WireErrorKind err{};
  auto one = [&](auto&& field) -> bool {
    if (i++ >= count) return true;
    WireResult r;
    if constexpr (is_tuple_v<std::remove_cvref_t<decltype(field)>>) {
      r = std::apply(
          [&](auto&... f) {
            WireErrorKind e{};
            const bool ok = (detail::step(op(f), e) && ...);
            return detail::steps_result(ok, e);
          },
          field);
    } else {
      r = op(field);
    }
    return detail::step(r, err);
  };
  const bool ok = one(x.appearance) && one(a.custom_theme) && one(x.notify) && one(d.qr_code) &&
                  one(d.invite_links) && one(x.disappear) && one(x.searches.saved) &&
                  one(x.searches.counter) && one(a.backup) &&
                  one(std::tie(d.introductions, d.public_profile, d.profile_name, d.profile_org)) &&
                  one(x.content) && one(x.pinned_searches) && one(x.presence) && one(x.safety) &&
                  one(x.personal_code) && one(x.legal) && one(x.notices);
  return detail::steps_result(ok, err);
}

// The record as one layout's field list, for the codec entry points.
template <int Layout, class S>
struct AppSettingsLayout {
  S& record;
};

}  // namespace detail

template <int Layout, class S>
struct Codec<detail::AppSettingsLayout<Layout, S>> {
  static constexpr std::size_t count = detail::app_settings_field_count(Layout);
  template <class Sink>
  static WireResult encode(Sink& s, const detail::AppSettingsLayout<Layout, S>& v) {
    return detail::walk_app_settings(std::as_const(v.record), count,
                                     [&s](const auto& f) { return encode_value(s, f); });
  }
  static WireResult decode(Reader& r, detail::AppSettingsLayout<Layout, S>& v) {
    return detail::walk_app_settings(v.record, count, [&r](auto& f) { return decode_value(r, f); });
  }
};

}  // namespace vantrel::proto
