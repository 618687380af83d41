/*
 * Checks how an organisation's signature section turns into the blocks that outgoing mail carries.
 * The render tests call `render_org_signature` directly with a section, a user id and `kFields`,
 * and look at both halves of its answer, `display` and `resolved`. The session tests share one
 * running session: a test installs a policy with `set_organisation`, asks `resolve_signatures` for
 * the blocks, then puts a body through `sent_body` and compares the draft with those blocks.
 * `TearDown` takes the organisation away after each test, but the session itself lives on, so
 * other fields a test sets stay set unless it resets them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared_world.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/signature_resolution.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/org/policy_state.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api {
namespace {

using business::find_signature_block;
using business::SignatureBlockKind;

// The copy is unwrapped with `value()`, so text that the bounded type refuses stops the test here
// instead of reaching it in some other form.
template <std::size_t N>
proto::BoundedString<N> bounded(std::string_view s) {
  return proto::BoundedString<N>::copy(s).value();
}

proto::MemberDetails member(std::string_view user_id, std::string_view name, std::string_view title,
                            std::string_view phone) {
  proto::MemberDetails m;
  m.user_id = bounded<proto::kUserAddressMaxLen>(user_id);
  m.name = bounded<proto::kMemberDetailMaxLen>(name);
  m.title = bounded<proto::kMemberDetailMaxLen>(title);
  m.phone = bounded<proto::kMemberDetailMaxLen>(phone);
  return m;
}

// An argument of `nullopt` leaves the field untouched, which is how the tests say "no template" or
// "no disclaimer"; an empty string would be set as a value.
proto::SignatureTemplateSection section_of(std::optional<std::string> html,
                                           std::optional<std::string> disclaimer,
                                           bool locked = false) {
  proto::SignatureTemplateSection s;
  if (html) s.html = bounded<proto::kSignatureTemplateMax>(*html);
  if (disclaimer) s.disclaimer = bounded<proto::kDisclaimerMax>(*disclaimer);
  s.locked = locked;
  return s;
}

proto::Bytes small_png() {
  scan::images::RgbImage img;
  img.width = 2;
  img.height = 1;
  // Three bytes per pixel: 2 x 1 x 3 = 6, a red pixel and then a blue one. The array must match
  // width and height if the size above is changed.
  img.rgb = {255, 0, 0, 0, 0, 255};
  return scan::images::encode_rgb_png(img).value();
}

// Answers an empty string both when there is no html and when the html has no block of that kind,
// so only a non-empty answer proves that the block is there. The range found is half open: `end`
// is one past the last character.
std::string block_text(const std::optional<std::string>& html, SignatureBlockKind kind) {
  if (!html) return {};
  const auto r = find_signature_block(*html, kind);
  return r ? html->substr(r->begin, r->end - r->begin) : std::string{};
}

const SignatureFields kFields{"Ann", "ann@acme.example", "Acme",  "Engineer", "Ops",
                              "",    "+1 555",           "+1 777"};

TEST(SignatureResolutionRender, TheOrganisationPartFromThePolicySection) {
  // A disclaimer without a template: a disclaimer block, no organisation block, nothing enforced.
  auto r = render_org_signature(section_of(std::nullopt, "<p>Private to {org}</p>", true), "ann.1",
                                kFields);
  ASSERT_TRUE(r.display);
  EXPECT_FALSE(r.resolved.org_block);
  EXPECT_FALSE(r.resolved.enforce_org_block);
  EXPECT_FALSE(r.display->locked);
  // The display half carries the same rendered disclaimer as the resolved half, not a second
  // rendering that could differ.
  EXPECT_EQ(r.display->disclaimer, r.resolved.disclaimer_block);
  EXPECT_NE(block_text(r.resolved.disclaimer_block, SignatureBlockKind::Disclaimer), "");
  EXPECT_NE(r.resolved.disclaimer_block->find("Private to Acme"), std::string::npos);

  // A locked template that renders to white space only: no block, so nothing is enforced.
  r = render_org_signature(section_of("{#phone} {/phone}{^phone}x{/phone}", std::nullopt, true),
                           "ann.1", kFields);
  // `kFields` has a phone, so the `#phone` part gives its single space and the `^phone` part,
  // meant for a missing phone, gives nothing. The whole result is " ", which counts as no block.
  EXPECT_FALSE(r.resolved.org_block);
  EXPECT_FALSE(r.resolved.enforce_org_block);
  EXPECT_FALSE(r.display->on_replies);

  // A locked template that renders: enforced, and meant for replies too.
  r = render_org_signature(section_of("<p>{name}</p>", std::nullopt, true), "ann.1", kFields);
  // The rendered template is wrapped in a div with the `org` marker, the same marker a body uses
  // for its organisation block.
  EXPECT_EQ(r.resolved.org_block, "<div data-signature=\"org\"><p>Ann</p></div>");
  EXPECT_TRUE(r.resolved.enforce_org_block);
  EXPECT_TRUE(r.display->locked);
  EXPECT_TRUE(r.display->on_replies);
  EXPECT_EQ(r.display->org_name, "Acme");

  // A template that does not parse leaves its block out; the disclaimer is still rendered.
  r = render_org_signature(section_of("<p>{Name}</p>", "<p>d</p>"), "ann.1", kFields);
  // The capital letter is what breaks this template: `{name}` renders in the case above, while
  // `{Name}` costs only the organisation block and not the disclaimer.
  EXPECT_FALSE(r.resolved.org_block);
  EXPECT_TRUE(r.resolved.disclaimer_block);

  // Neither template nor disclaimer: no display half, nothing resolved.
  r = render_org_signature(section_of(std::nullopt, std::nullopt, true), "ann.1", kFields);
  // The section is locked here as well, which shows that a lock with nothing to render does not
  // bring a display half into being.
  EXPECT_FALSE(r.display);
  EXPECT_EQ(r.resolved, ResolvedSignatures{});
}

TEST(SignatureResolutionRender, MemberValuesOverlayTheUsersOwn) {
  // The entry for another member is pushed first, so a lookup that simply took the first entry
  // would print Zed and fail.
  auto section =
      section_of("<p>{name}|{title}|{phone}|{company}|{email}|{department}</p>", std::nullopt);
  (void)section.members.push(member("other.9", "Zed", "Boss", "+9"));
  (void)section.members.push(member("ann.1", "Ann Lee", "", "+1 999"));
  auto r = render_org_signature(section, "ann.1", kFields);
  // Title from the work details (the entry leaves it empty), phone from the entry, company from
  // the organisation's name.
  EXPECT_NE(r.resolved.org_block->find("Ann Lee|Engineer|+1 999|Acme|ann@acme.example|Ops"),
            std::string::npos);
  // `managed` holds only what the member's entry itself supplies. The title stays empty here
  // although the rendered block shows Engineer, because that value came from the user's own
  // fields.
  EXPECT_EQ(r.display->managed, (ManagedDetails{"Ann Lee", "", "", "+1 999", ""}));
  // An address that differs only in letter case is another member.
  r = render_org_signature(section, "Ann.1", kFields);
  EXPECT_NE(r.resolved.org_block->find("Ann|Engineer|+1 555|Acme|"), std::string::npos);
  // With no matching entry nothing is managed, yet the block is still rendered, from the user's
  // own fields alone.
  EXPECT_EQ(r.display->managed, ManagedDetails{});

  // The fallback seen in the rendering above, tested on its own: an empty company answers with the
  // organisation's name, and a company of the user's own wins over it.
  EXPECT_EQ(signature_value_lookup(kFields, "company"), "Acme");
  SignatureFields with_company = kFields;
  with_company.company = "Acme Ltd";
  EXPECT_EQ(signature_value_lookup(with_company, "company"), "Acme Ltd");
  // Names are matched letter for letter, and an unknown one gives an empty value rather than an
  // error.
  EXPECT_EQ(signature_value_lookup(kFields, "Name"), "");
}

TEST(SignatureResolutionRender, ImagesAreReencodedAndABrokenOneLeftOut) {
  auto section = section_of("<p><img src=\"cid:org-logo.png\"></p>", std::nullopt);
  const proto::Bytes png = small_png();
  (void)section.images.push(
      proto::TemplateImage{bounded<proto::kSignatureImageCidMax>("org-logo.png"),
                           proto::BoundedBytes<proto::kSignatureImageMax>::copy(png).value()});
  (void)section.images.push(proto::TemplateImage{
      bounded<proto::kSignatureImageCidMax>("org-bad.png"),
      proto::BoundedBytes<proto::kSignatureImageMax>::copy(proto::Bytes{1, 2, 3}).value()});
  // Three bytes that are no image stand in the list next to a valid PNG. The broken entry is
  // dropped by itself, and the good one still comes through.
  const auto r = render_org_signature(section, "ann.1", kFields);
  ASSERT_EQ(r.display->images.size(), 1u);
  // The same image goes by two forms of its name: the display half has the "cid:" prefix as the
  // template's `src` does, while the resolved map is keyed by the bare name from the section.
  EXPECT_EQ(r.display->images[0].cid, "cid:org-logo.png");
  EXPECT_TRUE(r.display->images[0].data_url.starts_with("data:image/png;base64,"));
  ASSERT_EQ(r.resolved.images.size(), 1u);
  EXPECT_EQ(r.resolved.images.at("org-logo.png").content_type, "image/png");
}

// --- on a running session ---

constexpr std::uint64_t kSignStart = 1'800'000'000;

// One key serves both sides: `bound_contact` signs bindings with it, and `set_organisation`
// derives the organisation's id from its public half. If the two used different keys, the
// colleagues would no longer belong to the installed organisation.
const crypto::IdentityKey& org_key() {
  static const crypto::IdentityKey k = vantrel::testing::fixed_identity(3);
  return k;
}

// A contact card bound to the organisation of `org` for a day around the start.
struct BoundContact {
  std::string address;
  proto::ContactRecord record;
};
// With a null `org` the contact gets an identity key but no binding, which makes it an outsider.
// Otherwise the organisation signs first and the member countersigns that result, so the two steps
// cannot be swapped.
BoundContact bound_contact(std::uint8_t seed, const std::string& handle,
                           const crypto::IdentityKey* org) {
  const crypto::IdentityKey member_key = vantrel::testing::fixed_identity(seed);
  // The address is derived from the member's key and handle together, so a different seed or
  // handle gives a different contact.
  const proto::UserAddress user = crypto::user_fingerprint(member_key.public_key().view(), handle);
  BoundContact c{proto::fmt_user_address(user), {}};
  c.record.card.identity_key = member_key.public_key();
  if (org == nullptr) return c;
  // The binding runs from ten seconds before the start to 86'400 seconds after it. The suite's
  // clock begins at `kSignStart`, inside that span; moving the clock by more than a day would
  // leave the binding expired.
  auto b = crypto::sign_org_binding(*org, {handle, "acme.example"}, user, kSignStart - 10,
                                    kSignStart + 86'400)
               .value();
  b = crypto::countersign_org_binding(member_key, user, std::move(b)).value();
  c.record.card.bindings =
      proto::CardBindings::from(
          {proto::CardBinding::from(proto::encode_versioned(b).value()).value()})
          .value();
  return c;
}

// One running session of its own; each test sets the organisation it needs and starts from no
// drafts.
class SignatureResolutionSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The constant is in seconds and the clock in milliseconds, hence the factor: 1'800'000'000
    // becomes 1'800'000'000'000.
    clock_ = std::make_shared<proto::ManualClock>(kSignStart * 1000);
    account_ = std::make_unique<Account>(world().unlock("signer"));
    auto started = world().start(*account_, quiet_session_config(clock_));
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
    colleague_ = bound_contact(7, "colleague", &org_key());
    second_colleague_ = bound_contact(8, "colleaguetwo", &org_key());
    outsider_ = bound_contact(9, "outsider", nullptr);
    world().run([]() -> rt::awaitable<void> {
      // Both guards are taken before the first insert and held through the loop, so each contact
      // and its key entry appear together.
      auto keys = co_await session_->contact_records->keys.write();
      auto state = co_await session_->contact_records->state.write();
      for (const BoundContact* c : {&colleague_, &second_colleague_, &outsider_}) {
        state->contacts.emplace(c->address, c->record);
        (*keys)[c->address] = proto::ContactKeyEntry{};
      }
    }());
  }
  static void TearDownTestSuite() {
    // The session is stopped while its handle is still held; only then are the handle, the account
    // it was started with and the clock let go.
    world().stop(session_);
    session_.reset();
    account_.reset();
    clock_.reset();
  }
  void TearDown() override { set_organisation(std::nullopt); }

  static testing::SessionWorld& world() { return shared_session_world(); }

  // The organisation "Acme" with the signature section `section`, or none.
  static void set_organisation(std::optional<proto::SignatureTemplateSection> section) {
    // Both values are built before the lock is taken and then swapped in under one lock, so a
    // reader that takes the mutex finds the state and the document from the same call. Without a
    // section both stay empty, which removes the organisation.
    std::optional<proto::OrgPolicyState> state;
    std::optional<proto::PolicyDocument> document;
    if (section) {
      proto::OrgIdentity identity;
      identity.name = "Acme";
      identity.org_id = crypto::blake3_hash(org_key().public_key().view());
      state = proto::policy_state_new(std::move(identity), proto::DeviceId{}, kSignStart);
      document = proto::PolicyDocument{};
      document->signature = std::move(*section);
    }
    std::lock_guard lock(session_->org_state->policy_mutex);
    session_->org_state->policy_state = std::move(state);
    session_->org_state->document = std::move(document);
  }

  // Runs `op` against the session's compose store and waits for its result; `op` is given the
  // store and the current time.
  template <class T>
  KindResult<T> run(
      std::function<compose::ComposeResult<T>(compose::ComposeStore&, std::uint64_t)> op) {
    return world().run(compose::session_compose<T>(session_, std::move(op)));
  }
  // Sends a draft of `html` to the recipients and answers the body the draft then holds.
  std::string sent_body(const std::string& html, std::vector<std::string> to,
                        std::vector<std::string> bcc = {}) {
    ipc::DraftInput in;
    in.to = std::move(to);
    in.bcc = std::move(bcc);
    in.html = html;
    // The whole round happens in one operation: build the scheduled message, read its draft back,
    // delete it. An error on the way ends the operation early with that error.
    auto sent = run<std::string>(
        [in](compose::ComposeStore& s, std::uint64_t now) -> compose::ComposeResult<std::string> {
          auto scheduled = compose::build_outgoing_message(s, in, ipc::SendRequest{10, {}}, now);
          if (!scheduled) return std::unexpected(scheduled.error());
          auto d = s.get_draft(compose::read_draft_id(scheduled->id).value());
          if (!d) return std::unexpected(proto::ErrorKind::NotFound);
          // The body is copied out before the delete, so no draft is left behind for the next call
          // or test.
          const std::string body = d->html;
          (void)compose::delete_draft(s, scheduled->id);
          return body;
        });
    EXPECT_TRUE(sent.has_value());
    // A failed send is reported above and then answered as an empty string, so the caller's
    // comparison still runs.
    return sent.value_or("");
  }
  // Expected bodies pass through the same normalising as user html. Blocks taken from
  // `resolve_signatures` are compared as they are, so the tests join them to the normalised pieces
  // without normalising them again.
  static std::string normalized(const std::string& html) {
    return compose::normalize_body(html).value().html;
  }

  static inline std::shared_ptr<proto::ManualClock> clock_;
  static inline std::unique_ptr<Account> account_;
  static inline SessionHandle session_;
  static inline BoundContact colleague_, second_colleague_, outsider_;
};

TEST_F(SignatureResolutionSession, WithoutAnOrganisationNothingIsResolvedAndTheBodyIsKept) {
  EXPECT_EQ(world().run(resolve_signatures(session_)), std::nullopt);
  EXPECT_EQ(world().run(resolve_signatures_full(session_)), std::nullopt);
  EXPECT_TRUE(world().run(org_internal_addresses(session_)).empty());
  const std::string html =
      "<p>Hi</p><div data-signature=\"user\">Ann</div><div data-signature=\"disclaimer\">d</div>";
  // Blocks marked in the body are left alone when no organisation is there to replace or remove
  // them.
  EXPECT_EQ(sent_body(html, {colleague_.address}), normalized(html));

  // Own signature images alone make a record with the images only.
  {
    std::lock_guard lock(session_->signatures_mutex);
    session_->signature_settings.images["sig-0123456789abcdef.png"] = {"image/png", small_png()};
  }
  const auto own = world().run(resolve_signatures(session_));
  {
    // The image is taken out again before the first assertion, because a failing `ASSERT_TRUE`
    // returns at once and would leave it in the shared session.
    std::lock_guard lock(session_->signatures_mutex);
    session_->signature_settings.images.clear();
  }
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->org_block);
  EXPECT_FALSE(own->disclaimer_block);
  EXPECT_EQ(own->images.size(), 1u);
}

TEST_F(SignatureResolutionSession, AnExternalOnlyDisclaimerSkipsMailToColleaguesOnly) {
  auto section = section_of(std::nullopt, "<p>Confidential</p>");
  section.disclaimer_external_only = true;
  set_organisation(section);
  const auto resolved = world().run(resolve_signatures(session_));
  ASSERT_TRUE(resolved);
  // The outsider is a contact like the other two but has no binding, so it is missing from the
  // set.
  EXPECT_EQ(resolved->internal_addresses,
            (std::set<std::string>{colleague_.address, second_colleague_.address}));
  EXPECT_EQ(world().run(resolve_signatures_full(session_)), resolved);

  const std::string html = "<p>Hi</p><div data-signature=\"disclaimer\">pasted</div>";
  // Bcc recipients count too. Here To and Bcc are both colleagues, so the disclaimer is not added,
  // and the one already in the body is removed.
  const std::string internal = sent_body(html, {colleague_.address}, {second_colleague_.address});
  EXPECT_EQ(internal, normalized("<p>Hi</p>"));
  // One outsider is enough, even in Bcc: the pasted text gives way to the policy's own block.
  const std::string external = sent_body(html, {colleague_.address}, {outsider_.address});
  EXPECT_EQ(external, normalized("<p>Hi</p>") + *resolved->disclaimer_block);
}

TEST_F(SignatureResolutionSession, ALockedBlockReplacesTheOrgBlockOrFollowsTheUserBlock) {
  {
    std::lock_guard lock(session_->identity_mutex);
    session_->identity_record.display_name = "Ann";
  }
  {
    std::lock_guard lock(session_->signatures_mutex);
    session_->signature_settings.details.title = "Engineer";
  }
  set_organisation(section_of("<p>{name}, {title} at {company} ({email})</p>", std::nullopt, true));
  const auto resolved = world().run(resolve_signatures(session_));
  ASSERT_TRUE(resolved);
  ASSERT_TRUE(resolved->org_block);
  EXPECT_TRUE(resolved->enforce_org_block);
  // Without an organisation address in the business state the email is the own address.
  const std::string own = proto::fmt_user_address(session_->own_address);
  EXPECT_NE(resolved->org_block->find("Ann, Engineer at Acme (" + own + ")"), std::string::npos);

  // The edited block is replaced where it stands, between the two paragraphs, and not moved to the
  // end.
  const std::string replaced =
      sent_body("<p>a</p><div data-signature=\"org\">edited</div><p>b</p>", {outsider_.address});
  EXPECT_EQ(replaced, normalized("<p>a</p>") + *resolved->org_block + normalized("<p>b</p>"));
  const std::string user = "<div data-signature=\"user\">Ann</div>";
  // This body has no organisation block to replace, so the locked one goes in straight after the
  // user block and ahead of the quoted text.
  const std::string inserted = sent_body(user + "<blockquote>q</blockquote>", {outsider_.address});
  EXPECT_EQ(inserted,
            normalized(user) + *resolved->org_block + normalized("<blockquote>q</blockquote>"));

  // The member's organisation address from the business state is the email value.
  proto::MemberState member_state = vantrel::testing::sample_member_state(false);
  member_state.membership.address = vantrel::testing::mail_text("ann@acme.example");
  const proto::BusinessState business{std::move(member_state)};
  ASSERT_TRUE(world().run(records::save_business_state(session_engine(*session_), business)));
  // The policy is unchanged since the first resolve; only the stored business state differs, so a
  // new email value shows that it is looked up on each call.
  const auto with_address = world().run(resolve_signatures(session_));
  // The business state is emptied before the result is checked, so a failed assertion cannot leave
  // the membership in the shared session.
  ASSERT_TRUE(world().run(records::save_business_state(session_engine(*session_), {})));
  ASSERT_TRUE(with_address && with_address->org_block);
  EXPECT_NE(with_address->org_block->find("(ann@acme.example)"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::api
