/*
 * Renders the organisation's signature and disclaimer templates for the session's user and gathers
 * the images that go with them. The policy section supplies the templates, and the fill values
 * come from the session's identity and signature settings, with the policy's own entry for the
 * user laid over them. Blocks and images travel in one ResolvedSignatures, to which a last shared
 * step adds the user's own images. Session state behind a mutex is copied out in plain functions,
 * so none of these locks is held across a co_await.
 */
#include "vantrel/api/session/signature_resolution.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/org/policy_state.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api {

namespace {

using business::SignatureBlockKind;
using ImageMap = std::map<std::string, proto::SignatureImage>;

// The organisation the session's policy state names: its name and id.
struct SessionOrg {
  std::string name;
  proto::Digest32 id{};
};
// Name and id count only together: when either snapshot is missing, the session is treated as
// having no organisation.
std::optional<SessionOrg> session_org(Session& session) {
  if (session.org_state == nullptr) return std::nullopt;
  OrgPolicySlot slot(session);
  auto name = slot.org_name_snapshot();
  auto id = slot.org_id_snapshot();
  if (!name || !id) return std::nullopt;
  return SessionOrg{std::move(*name), *id};
}

// The organisation's name, or the empty text without an organisation.
std::string session_org_name(Session& session) {
  auto org = session_org(session);
  return org ? std::move(org->name) : std::string{};
}

// Without organisation state the section comes back value-initialised, so callers need no null
// case of their own and go straight to has_templates.
proto::SignatureTemplateSection policy_signature_section(Session& session) {
  if (session.org_state == nullptr) return {};
  return session_policy_snapshot(session).signature;
}

bool has_templates(const proto::SignatureTemplateSection& section) noexcept {
  return section.html.has_value() || section.disclaimer.has_value();
}

// Answers a copy, so the caller can keep the map across its awaits while the settings change.
ImageMap own_signature_images(Session& session) {
  std::lock_guard lock(session.signatures_mutex);
  return session.signature_settings.images;
}

// The user's address within the organisation, when the business state gives one.
std::optional<std::string> org_address_of(const proto::BusinessState& business) {
  if (!business.org) return std::nullopt;
  std::string address;
  // An admin's address is optional, a member's comes with the membership. Whatever is not
  // AdminState is read as MemberState, and std::get would throw for a third alternative.
  if (const auto* admin = std::get_if<proto::AdminState>(&*business.org)) {
    if (admin->address) address = admin->address->str();
  } else {
    address = std::get<proto::MemberState>(*business.org).membership.address.str();
  }
  if (address.empty()) return std::nullopt;
  return address;
}

// A failed load and an absent state both end as nullopt, like a missing engine: no error reaches
// the caller, and own_fields falls back to the session's own address.
rt::awaitable<std::optional<std::string>> read_org_address(Session& session) {
  if (session.engine == nullptr) co_return std::nullopt;
  auto business = co_await records::load_business_state(session_engine(session));
  if (!business || !*business) co_return std::nullopt;
  co_return org_address_of(**business);
}

SignatureFields own_fields(Session& session, std::string org_name,
                           std::optional<std::string> org_address) {
  SignatureFields f;
  {
    // The inner scope releases identity_mutex before signatures_mutex is taken below, so the two
    // are never held together here and need no lock order.
    std::lock_guard lock(session.identity_mutex);
    f.name = session.identity_record.display_name;
  }
  if (f.name.empty()) f.name = session.own_address.handle;
  f.email = org_address ? std::move(*org_address) : proto::fmt_user_address(session.own_address);
  f.org = std::move(org_name);
  std::lock_guard lock(session.signatures_mutex);
  const proto::WorkDetails& d = session.signature_settings.details;
  f.title = d.title;
  f.department = d.department;
  f.company = d.company;
  f.phone = d.phone;
  f.mobile = d.mobile;
  return f;
}

// The policy's member entry is looked up by the session's own formatted address, not by the
// organisation address that may stand in fields.email.
OrgSignature org_signature_for(Session& session, const proto::SignatureTemplateSection& section,
                               const SignatureFields& fields) {
  return render_org_signature(section, proto::fmt_user_address(session.own_address), fields);
}

// Steps 3 to 5 of the resolution, once the organisation part is rendered.
rt::awaitable<std::optional<ResolvedSignatures>> finish_resolution(const SessionHandle& session,
                                                                   ResolvedSignatures resolved,
                                                                   ImageMap own_images) {
  // The walk over the contacts is made only when a disclaimer was really rendered; a template that
  // came out blank does not cause it.
  if (resolved.disclaimer_block) {
    resolved.internal_addresses = co_await org_internal_addresses(session);
  }
  // The organisation's images are already in the map, so insert_or_assign lets the user's own
  // image win where both use the same name.
  for (auto& [name, image] : own_images) resolved.images.insert_or_assign(name, std::move(image));
  // Images alone are enough for a result: with no template but one image of the user's own, the
  // caller gets a value with both blocks unset.
  if (!resolved.org_block && !resolved.disclaimer_block && resolved.images.empty()) {
    co_return std::nullopt;
  }
  co_return resolved;
}

}  // namespace

std::string signature_value_lookup(const SignatureFields& values, std::string_view name) {
  const auto field = business::template_field_of(name);
  if (!field) return {};
  switch (*field) {
    case business::TemplateField::Name:
      return values.name;
    case business::TemplateField::Email:
      return values.email;
    case business::TemplateField::Org:
      return values.org;
    case business::TemplateField::Title:
      return values.title;
    case business::TemplateField::Department:
      return values.department;
    case business::TemplateField::Company:
      // An empty company falls back to the organisation's name: company "" with org "North" gives
      // "North".
      return values.company.empty() ? values.org : values.company;
    case business::TemplateField::Phone:
      return values.phone;
    case business::TemplateField::Mobile:
      return values.mobile;
  }
  return {};
}

// Non-empty fields of the policy entry replace the user's own, empty ones leave them alone. An
// entry with title "Lead" and no phone changes the title and keeps the user's phone. Email,
// organisation and company are not overlaid.
SignatureFields signature_fill_values(const SignatureFields& fields,
                                      const proto::MemberDetails* member) {
  SignatureFields out = fields;
  if (member == nullptr) return out;
  auto overlay = [](std::string& into, const auto& set) {
    if (!set.str().empty()) into = set.str();
  };
  overlay(out.name, member->name);
  overlay(out.title, member->title);
  overlay(out.department, member->department);
  overlay(out.phone, member->phone);
  overlay(out.mobile, member->mobile);
  return out;
}

std::optional<std::string> render_signature_part(std::string_view template_text,
                                                 const SignatureFields& values,
                                                 SignatureBlockKind kind) {
  auto rendered =
      business::render_signature_template(template_text, [&](business::TemplateField f) {
        // The field goes to its name and back through template_field_of, so both ways of asking
        // share the one switch and its company fallback. A name that does not map back would fill
        // in as empty text.
        return signature_value_lookup(values, business::template_field_name(f));
      });
  if (!rendered) return std::nullopt;
  // Normalising comes after the fill-in, so it covers the inserted values as well as the
  // template's markup. A result of nothing but white space gives nullopt instead of an empty
  // wrapper.
  auto normalized = compose::normalize_body(*rendered);
  if (!normalized || proto::trim_white_space(normalized->html).empty()) return std::nullopt;
  return business::wrap_signature_block(kind, normalized->html);
}

OrgSignature render_org_signature(const proto::SignatureTemplateSection& section,
                                  std::string_view own_address, const SignatureFields& fields) {
  OrgSignature out;
  if (!has_templates(section)) return out;
  // With repeated entries for one address the first wins. The pointer taken below points into the
  // section, which must outlive its use.
  const auto member = std::find_if(section.members.begin(), section.members.end(),
                                   [&](const auto& m) { return m.user_id.view() == own_address; });
  const proto::MemberDetails* entry = member != section.members.end() ? &*member : nullptr;
  const SignatureFields values = signature_fill_values(fields, entry);
  ResolvedSignatures& r = out.resolved;
  if (section.html)
    r.org_block = render_signature_part(section.html->view(), values, SignatureBlockKind::Org);
  if (section.disclaimer) {
    r.disclaimer_block =
        render_signature_part(section.disclaimer->view(), values, SignatureBlockKind::Disclaimer);
  }
  OrgSignatureDisplay display;
  for (auto& [name, image] : signature::reencoded_org_images(section)) {
    // The display entry has to be built first, because the next statement moves from name and
    // image. An image named "logo" is listed as "cid:logo" beside its data URL.
    display.images.push_back(
        NewImage{"cid:" + name, signature::image_data_url(image.content_type, image.data)});
    r.images.insert_or_assign(std::move(name), std::move(image));
  }
  // A locked section enforces nothing when its signature is absent or rendered blank. The display
  // below also shows an enforced block on replies, even if on_replies is off.
  r.enforce_org_block = r.org_block.has_value() && section.locked;
  r.disclaimer_external_only = section.disclaimer_external_only;
  display.org_name = fields.org;
  display.html = r.org_block;
  display.locked = r.enforce_org_block;
  display.on_replies = section.on_replies || r.enforce_org_block;
  display.disclaimer = r.disclaimer_block;
  display.disclaimer_external_only = r.disclaimer_external_only;
  if (entry != nullptr) {
    display.managed = ManagedDetails{entry->name.str(), entry->title.str(), entry->department.str(),
                                     entry->phone.str(), entry->mobile.str()};
  }
  out.display = std::move(display);
  return out;
}

// The handle is taken by value, so the coroutine frame keeps its own copy while read_org_address
// works on a plain reference to the session.
rt::awaitable<SignatureFields> signature_org_context(SessionHandle session, std::string org_name) {
  auto org_address = co_await read_org_address(*session);
  co_return own_fields(*session, std::move(org_name), std::move(org_address));
}

rt::awaitable<OrgSignature> signature_context(SessionHandle session) {
  // The section is a copy taken before the await, so the check and the rendering see the same
  // templates even if the policy changes meanwhile.
  const proto::SignatureTemplateSection section = policy_signature_section(*session);
  if (!has_templates(section)) co_return OrgSignature{};
  std::string org_name = session_org_name(*session);
  SignatureFields fields = co_await signature_org_context(session, std::move(org_name));
  co_return org_signature_for(*session, section, fields);
}

rt::awaitable<std::optional<ResolvedSignatures>> resolve_signatures(SessionHandle session) {
  // The null test belongs here, since signature_context dereferences the handle without one.
  if (session == nullptr) co_return std::nullopt;
  ImageMap own_images = own_signature_images(*session);
  OrgSignature context = co_await signature_context(session);
  co_return co_await finish_resolution(session, std::move(context.resolved), std::move(own_images));
}

// Takes the steps of resolve_signatures written out in one body and drops the display part. A
// change to the order or the fallbacks there has to be repeated here.
rt::awaitable<std::optional<ResolvedSignatures>> resolve_signatures_full(SessionHandle session) {
  if (session == nullptr) co_return std::nullopt;
  ImageMap own_images = own_signature_images(*session);
  const proto::SignatureTemplateSection section = policy_signature_section(*session);
  ResolvedSignatures resolved;
  if (has_templates(section)) {
    std::string org_name = session_org_name(*session);
    std::optional<std::string> org_address = co_await read_org_address(*session);
    SignatureFields fields = own_fields(*session, std::move(org_name), std::move(org_address));
    resolved = org_signature_for(*session, section, fields).resolved;
  }
  co_return co_await finish_resolution(session, std::move(resolved), std::move(own_images));
}

// Collects the contacts whose verified bindings name the session's organisation. An empty set can
// mean no contacts, no organisation or no match.
rt::awaitable<std::set<std::string>> org_internal_addresses(SessionHandle session) {
  std::set<std::string> out;
  if (session == nullptr || session->contact_records == nullptr) co_return out;
  const auto org = session_org(*session);
  if (!org) co_return out;
  // Read once, so every card is judged against the same moment.
  const std::uint64_t now = session_now_secs(*session);
  auto contacts = co_await session->contact_records->state.read();
  for (const auto& [address, record] : contacts->contacts) {
    // A deleted contact can still have its record in the map, so the book's deletions are checked
    // separately.
    if (contacts->book.deleted.contains(address)) continue;
    const auto orgs = mail::verified_binding_orgs(record.card, now);
    // Compared by id, so another organisation with the same name does not count as internal.
    if (std::find(orgs.begin(), orgs.end(), org->id) != orgs.end()) out.insert(address);
  }
  co_return out;
}

}  // namespace vantrel::api
