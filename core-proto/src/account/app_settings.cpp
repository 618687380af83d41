/*
 * Writes settings in layout 8 and reads layouts 1 to 8 back. Each reader decodes over a record of
 * default settings, so whatever its layout does not carry keeps the default. decode_app_settings
 * tries the readers newest first and then checks the values, while app_settings_fits measures a
 * record against the size limits.
 */
#include "vantrel/proto/account/app_settings.hpp"

namespace vantrel::proto {

AppSettings default_app_settings() {
  AppSettings a;
  auto& s = a.sections;
  s.appearance.mode = ModeDark{};
  s.notify = {true, false, std::nullopt, true, {}, {}};
  s.discovery = {true, true, true, false, "", ""};
  s.content.on = false;
  s.presence.on = true;
  s.safety = {100, {}, true, 30};
  // The 7 days must stay within the 1 to 90 that valid_backup_config accepts, or the defaults
  // would fail valid_app_settings.
  a.backup = BackupConfig{false, std::nullopt, 7, std::nullopt, std::nullopt};
  return a;
}

std::expected<void, ProtoError> encode_app_settings(const AppSettings& record, Bytes& out) {
  // app_settings_fits measures through this same layout; if the two differed, the size checked
  // would not be the size written.
  const detail::AppSettingsLayout<8, const AppSettings> view{record};
  if (auto r = encode_versioned(view, out); !r) return std::unexpected(r.error());
  return {};
}

namespace {

template <int Layout>
std::expected<AppSettings, ProtoError> decode_layout(ByteView in) {
  AppSettings record = default_app_settings();
  detail::AppSettingsLayout<Layout, AppSettings> view{record};
  if (auto r = decode_versioned_into(in, view); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace

std::expected<AppSettings, ProtoError> decode_app_settings_layout1(ByteView in) {
  return decode_layout<1>(in);
}
std::expected<AppSettings, ProtoError> decode_app_settings_layout2(ByteView in) {
  return decode_layout<2>(in);
}
std::expected<AppSettings, ProtoError> decode_app_settings_layout3(ByteView in) {
  return decode_layout<3>(in);
}
std::expected<AppSettings, ProtoError> decode_app_settings_layout4(ByteView in) {
  return decode_layout<4>(in);
}
std::expected<AppSettings, ProtoError> decode_app_settings_layout5(ByteView in) {
  return decode_layout<5>(in);
}
std::expected<AppSettings, ProtoError> decode_app_settings_layout6(ByteView in) {
  return decode_layout<6>(in);
}
std::expected<AppSettings, ProtoError> decode_app_settings_layout7(ByteView in) {
  return decode_layout<7>(in);
}
std::expected<AppSettings, ProtoError> decode_app_settings_layout8(ByteView in) {
  return decode_layout<8>(in);
}

bool valid_app_settings(const AppSettings& record, const ThemeCheck& theme_check) {
  if (!valid_settings(record.sections) || !valid_backup_config(record.backup)) return false;
  // A custom theme needs a check to vouch for it: with an empty `theme_check` it is refused, while
  // a record without one passes.
  return !record.custom_theme || (theme_check && theme_check(*record.custom_theme));
}

std::expected<void, ErrorKind> app_settings_fits(const AppSettings& record) {
  SizeSink size;
  const detail::AppSettingsLayout<8, const AppSettings> view{record};
  // The sink counts the value without its version byte, hence the 1: a value of 100 bytes is
  // judged as 101.
  if (!encode_value(size, view) || 1 + size.size() > kAppSettingsMaxLen) {
    return std::unexpected(ErrorKind::InvalidSettings);
  }
  for (std::string_view key : kSectionKeys) {
    const auto section = settings_section_size(record.sections, key);
    if (!section || *section > kSettingsSectionMaxLen) {
      return std::unexpected(ErrorKind::InvalidSettings);
    }
  }
  return {};
}

std::expected<AppSettings, ErrorKind> decode_app_settings(ByteView in,
                                                          const ThemeCheck& theme_check) {
  if (in.size() > kAppSettingsMaxLen) return std::unexpected(ErrorKind::StorageFailed);
  using LayoutReader = std::expected<AppSettings, ProtoError> (*)(ByteView);
  static constexpr LayoutReader kNewestFirst[] = {
      decode_app_settings_layout8, decode_app_settings_layout7, decode_app_settings_layout6,
      decode_app_settings_layout5, decode_app_settings_layout4, decode_app_settings_layout3,
      decode_app_settings_layout2, decode_app_settings_layout1};
  for (LayoutReader read : kNewestFirst) {
    auto record = read(in);
    if (!record) continue;
    // The first layout that reads settles the matter. If 8 and 7 fail and 6 reads, bad values in
    // that record end the search, and 5 to 1 are not tried.
    if (!valid_app_settings(*record, theme_check)) break;
    return std::move(*record);
  }
  return std::unexpected(ErrorKind::StorageFailed);
}

}  // namespace vantrel::proto
