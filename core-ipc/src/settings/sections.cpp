#include "vantrel/ipc/settings/sections.hpp"

#include "vantrel/ipc/shared_records.hpp"

namespace vantrel::ipc {

std::expected<void, proto::ErrorKind> check_appearance(const AppearanceView& a) {
  if (!proto::valid_pref(proto::AppearancePrefs{a.mode})) {
    return std::unexpected(proto::ErrorKind::InvalidSettings);
  }
  return {};
}

ProfileView profile_view(std::string user_id, std::string handle,
                         const proto::ProfileRecord& profile, std::string_view avatar_type) {
  ProfileView v;
  v.user_id = std::move(user_id);
  v.handle = std::move(handle);
  v.display_name = profile.display_name;
  v.shown_name = profile.display_name.empty() ? v.handle : profile.display_name;
  if (profile.avatar) v.avatar = data_url(avatar_type, *profile.avatar);
  v.identities.reserve(profile.identities.size());
  for (const auto& [identity, d] : profile.identities) {
    v.identities.push_back(ProfileIdentityView{identity, d.new_message, d.reply});
  }
  return v;
}

}  // namespace vantrel::ipc
