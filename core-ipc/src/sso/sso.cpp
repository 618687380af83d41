/*
 * Holds the admin sign-in gate, the archive deadline check, and the conversions for archive
 * notices, member details and org signatures. Conversions to views copy fields straight across,
 * while those from user input pass each text through a bounded type and stop at the first one
 * refused. signature_section_of relies on member_details_of for its members and on parse_data_url
 * for its images.
 */
#include "vantrel/ipc/sso/sso.hpp"

#include "vantrel/ipc/compose/org_signature.hpp"

#include <limits>
#include <utility>

#include "form_bounds.hpp"

namespace vantrel::ipc {
namespace {

using proto::ErrorKind;

}  // namespace

// When sign-in is required, the gate opens only for a pass that belongs to the given account and
// has not expired. A missing pass or account keeps it closed, and so does now being equal to
// expires_at.
bool sso_gate_open(const proto::SsoGateState& state, std::optional<std::string_view> account_user,
                   std::uint64_t now) noexcept {
  if (!state.admin_sign_in_required) return true;
  const auto& pass = state.admin_sign_in;
  return pass && account_user && pass->user.view() == *account_user && now < pass->expires_at;
}

SsoGateView sso_gate_view(const proto::SsoGateState& state,
                          std::optional<std::string_view> account_user, std::uint64_t now) {
  // The expiry is reported even if the pass has run out or belongs to another account, so a
  // nonzero time does not mean the gate is open. Without a pass it is 0.
  return {state.admin_sign_in_required, sso_gate_open(state, account_user, now),
          state.admin_sign_in ? state.admin_sign_in->expires_at : 0};
}

bool archive_copy_overdue(std::uint64_t queued_at, std::optional<std::uint64_t> window_secs,
                          std::uint64_t now) noexcept {
  if (!window_secs) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, since a huge window would otherwise produce an early deadline
  // and a false overdue. With queued_at 100 and a window of 50 the copy is due at 150 and overdue
  // from 151; a saturated deadline is never overdue.
  const std::uint64_t due = queued_at > kMax - *window_secs ? kMax : queued_at + *window_secs;
  return due < now;
}

ArchiveNoticeView archive_notice_view(std::string from, const proto::ArchiveNotice& notice,
                                      std::uint64_t received_at) {
  return {std::move(from), notice.org_name.str(), notice.archived, notice.keep_days, received_at};
}

MemberDetailsView member_details_view(const proto::MemberDetails& d, std::string address) {
  // The fields are set by position, so this order must follow the declaration of
  // MemberDetailsView.
  return {d.user_id.str(),    std::move(address), d.name.str(),  d.title.str(),
          d.department.str(), d.phone.str(),      d.mobile.str()};
}

std::expected<proto::MemberDetails, ErrorKind> member_details_of(const MemberDetailsView& v) {
  proto::MemberDetails d;
  auto user = bounded<proto::AddressText>(v.user_id);
  if (!user) return std::unexpected(user.error());
  d.user_id = std::move(*user);
  using Detail = proto::BoundedString<proto::kMemberDetailMaxLen>;
  // Pairs each input text with its destination in d, so one loop applies the same length bound to
  // them all. A new detail field needs a row here to be copied.
  const std::pair<const std::string*, Detail*> parts[] = {{&v.name, &d.name},
                                                          {&v.title, &d.title},
                                                          {&v.department, &d.department},
                                                          {&v.phone, &d.phone},
                                                          {&v.mobile, &d.mobile}};
  for (const auto& [text, out] : parts) {
    auto b = bounded<Detail>(*text);
    if (!b) return std::unexpected(b.error());
    *out = std::move(*b);
  }
  return d;
}

std::expected<proto::SignatureTemplateSection, ErrorKind> signature_section_of(
    const OrgSignatureInput& in) {
  proto::SignatureTemplateSection s;
  // An empty template skips the bounded conversion and leaves s.html at its default; the
  // disclaimer below is handled the same way.
  if (!in.template_html.empty()) {
    auto html = bounded<proto::BoundedString<proto::kSignatureTemplateMax>>(in.template_html);
    if (!html) return std::unexpected(html.error());
    s.html = std::move(*html);
  }
  s.locked = in.locked;
  s.on_replies = in.on_replies;
  if (!in.disclaimer.empty()) {
    auto disclaimer = bounded<proto::BoundedString<proto::kDisclaimerMax>>(in.disclaimer);
    if (!disclaimer) return std::unexpected(disclaimer.error());
    s.disclaimer = std::move(*disclaimer);
  }
  s.disclaimer_external_only = in.disclaimer_external_only;

  std::vector<proto::TemplateImage> images;
  for (const auto& image : in.images) {
    // Only the decoded bytes are kept; the media type in the URL is not stored.
    auto url = parse_data_url(image.data_url);
    if (!url) return std::unexpected(ErrorKind::InvalidSettings);
    auto cid = bounded<proto::BoundedString<proto::kSignatureImageCidMax>>(image.cid);
    auto data = proto::BoundedBytes<proto::kSignatureImageMax>::from(std::move(url->bytes));
    // A refused cid or image is reported as InvalidSettings, whatever error bounded gave, whereas
    // a refused member further down passes its own error on.
    if (!cid || !data) return std::unexpected(ErrorKind::InvalidSettings);
    images.push_back({std::move(*cid), std::move(*data)});
  }
  auto image_list = decltype(s.images)::from(std::move(images));
  if (!image_list) return std::unexpected(ErrorKind::InvalidSettings);
  s.images = std::move(*image_list);

  std::vector<proto::MemberDetails> members;
  members.reserve(in.members.size());
  for (const auto& m : in.members) {
    auto d = member_details_of(m);
    if (!d) return std::unexpected(d.error());
    members.push_back(std::move(*d));
  }
  // Each member has been checked by now; this step applies the limits of the list itself.
  auto member_list = decltype(s.members)::from(std::move(members));
  if (!member_list) return std::unexpected(ErrorKind::InvalidSettings);
  s.members = std::move(*member_list);
  return s;
}

std::string org_address_result_ser(const OrgAddressResolution& resolution) {
  return to_json(resolution);
}

}  // namespace vantrel::ipc
