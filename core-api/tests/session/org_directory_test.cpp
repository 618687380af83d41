// The organisation directory as an administrator's running session fetches and opens it from the
// policy double on 127.0.0.1: nothing before a publication, the opened directory after, a body
// that does not decode and one of another organisation refused, the service's code 3, and a
// state that is no administrator's.

#include "vantrel/api/session/org_directory.hpp"
#include "../business/policy_double_client.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "../business/software_store.hpp"
#include "shared_world.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api {
namespace {
namespace org_directory_tests {

using proto::ErrorKind;

// Fixture that gives each test its own policy service, client, store, organisation and running
// session. entries() fetches and opens the directory through the session, while publish() uploads
// a sealed one directly, so a test can put records at the service that the session must refuse.
class OrgDirectoryFetch : public ::testing::Test {
 protected:
  static testing::SessionWorld& world() { return shared_session_world(); }

  // The order matters: the service comes first because the client is built from it and now() reads
  // its clock, and the organisation must exist before org_id() or its keys can be read.
  void SetUp() override {
    testing::PolicyDouble::Options options;
    options.check_statements = true;
    service_ = std::make_unique<testing::PolicyDouble>(std::move(options));
    client_.emplace(policy_client_of(*service_).value());
    // Fills admin_ and store_, which the rest of the setup reads: org_id() takes an AdminState out
    // of admin_.org, and the device keys are looked up from both.
    ASSERT_TRUE(business::create_org(admin_, store_, "Example Ltd", "example.com",
                                     proto::parse_user_address(testing::kOwnerUser).value(),
                                     now()));
    auto keys = platform::admin_device_keys(admin_, store_).value();
    // The service is given an access key derived from the shared key and the organisation id, not
    // the shared key itself.
    const auto access = crypto::policy_access_key(keys.org.shared_key.view(), org_id());
    testing::PolicyAccess value{};
    std::copy(access.view().begin(), access.view().end(), value.begin());
    service_->add_org(org_id(), value);
    account_ = std::make_unique<Account>(world().unlock("org-directory"));
    // The session runs on the service's clock, so times written by now() and times the session
    // reads agree.
    auto started = world().start(*account_, quiet_session_config(service_->shared_clock()));
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
  }
  // googletest runs this even when an ASSERT in SetUp failed, so session_ may still be null. The
  // session is stopped before the account it was started from is destroyed.
  void TearDown() override {
    if (session_) world().stop(session_);
    session_.reset();
    account_.reset();
    service_.reset();
  }

  // The service's clock in whole seconds; it counts in milliseconds, so 1500 ms gives 1.
  std::uint64_t now() const { return service_->shared_clock()->now_unix_millis() / 1000; }
  // Needs an administrator's state in admin_.org: std::get throws if the variant holds another
  // alternative.
  proto::OrgId org_id() const { return std::get<proto::AdminState>(*admin_.org).org.org_id; }
  // Has three outcomes: an error kind, success with an empty optional when nothing is published,
  // and success with the opened directory.
  KindResult<std::optional<proto::SignedOrgDirectory>> entries() {
    return world().run(org_directory_entries(session_, *client_, admin_, store_));
  }
  // A directory of version 1 signed by the organisation key and sealed under its shared key.
  proto::SealedOrgRecord sealed_directory(const proto::OrgId& org, const crypto::IdentityKey& owner,
                                          crypto::KeyView shared) {
    // The body has no entries. The signing key and the sealing key are separate parameters, so a
    // test can sign correctly and still seal under a key the administrators do not hold.
    proto::OrgDirectory body;
    body.org_id = org;
    body.version = 1;
    body.issued_at = now();
    body.org_name = decltype(body.org_name)::copy("Example Ltd").value();
    (void)body.domains.push(decltype(body.domains)::value_type::copy("example.com").value());
    // The signature is made first and then sealed along with the body, so it can be checked only
    // after the record opens.
    auto signed_directory = crypto::sign_org_directory(owner, std::move(body)).value();
    return crypto::seal_org_directory(shared, signed_directory).value();
  }
  // Uploads the record as it is, without the checks of the listing command, and requires the
  // service to accept it.
  void publish(const proto::SealedOrgRecord& sealed) {
    auto keys = platform::admin_device_keys(admin_, store_).value();
    auto publication =
        crypto::directory_access(keys.own, keys.org.shared_key.view(), sealed, now()).value();
    ASSERT_TRUE(world().run(net::publish_org_directory(*client_, std::move(publication))))
        << service_->last_refusal();
  }

  std::unique_ptr<testing::PolicyDouble> service_;
  std::optional<net::PolicyClient> client_;
  business::SoftwareStore store_;
  proto::BusinessState admin_;
  std::unique_ptr<Account> account_;
  SessionHandle session_;
};

TEST_F(OrgDirectoryFetch, NothingBeforeAPublicationAndTheOpenedDirectoryAfter) {
  auto none = entries();
  ASSERT_TRUE(none) << proto::error_code(none.error()) << " " << service_->last_refusal();
  // The fetch itself succeeded; only the inner optional is empty. An absent directory is therefore
  // not an error.
  EXPECT_FALSE(none->has_value());

  auto keys = platform::admin_device_keys(admin_, store_).value();
  publish(sealed_directory(org_id(), keys.org.org_key, keys.org.shared_key.view()));
  auto listed = entries();
  ASSERT_TRUE(listed) << proto::error_code(listed.error()) << " " << service_->last_refusal();
  ASSERT_TRUE(listed->has_value());
  EXPECT_EQ((*listed)->body.org_name.view(), "Example Ltd");
  EXPECT_EQ((*listed)->body.version, 1u);
}

TEST_F(OrgDirectoryFetch, RefusalsAnswerTheirKinds) {
  auto keys = platform::admin_device_keys(admin_, store_).value();
  // A directory sealed under another key: it does not open.
  crypto::Key32 other_shared;
  std::fill(other_shared.writable().begin(), other_shared.writable().end(), 0x42);
  // The upload is accepted, since publish() asserts it, so the mismatch shows only when the
  // session tries to open the record.
  publish(sealed_directory(org_id(), keys.org.org_key, other_shared.view()));
  EXPECT_EQ(entries().error(), ErrorKind::VerificationFailed);

  // The prepared reply answers in place of the stored directory: status 409 with the service's
  // code 3 must come out as SyncStale.
  service_->set_fault(proto::org_directory_path(org_id()), testing::policy_error_reply(409, 3));
  EXPECT_EQ(entries().error(), ErrorKind::SyncStale);
  // A well-formed answer whose sealed directory does not decode.
  proto::OrgDirectoryRecord damaged;
  // The outer record encodes properly and only the three bytes inside it are not a sealed
  // directory, so the refusal comes from the inner decoding and not from the reply's framing.
  damaged.sealed = decltype(damaged.sealed)::from(proto::Bytes{0x00, 0xFF, 0x01}).value();
  service_->set_fault(proto::org_directory_path(org_id()),
                      testing::TestReply::with_body(200, proto::encode_versioned(damaged).value()));
  EXPECT_EQ(entries().error(), ErrorKind::VerificationFailed);
  // The two refusals below depend on the arguments, not on a prepared reply.
  service_->clear_faults();

  // The state does belong to an organisation, but its variant holds a MemberState, so it is the
  // role that is refused and not a missing organisation.
  proto::BusinessState member;
  member.org = proto::MemberState{};
  EXPECT_EQ(world().run(org_directory_entries(session_, *client_, member, store_)).error(),
            ErrorKind::NotAdmin);
  // A null session is reported as NotInitialized even though the administrator's state is valid.
  EXPECT_EQ(world().run(org_directory_entries(nullptr, *client_, admin_, store_)).error(),
            ErrorKind::NotInitialized);
}

// The administrators' directory commands over the same session and service: the roster, the
// listing's rules, and publications that count their versions from the one at the service.
class OrgDirectoryCommands : public OrgDirectoryFetch {
 protected:
  static constexpr std::string_view kBob = "bob.0123-4567-89ac";
  static constexpr std::string_view kCarl = "carl.0123-4567-89ad";
  static constexpr std::string_view kZed = "zed.0123-4567-89ae";

  // The base setup must run first, because the record edited here is the one create_org made.
  void SetUp() override {
    OrgDirectoryFetch::SetUp();
    auto& record = std::get<proto::AdminState>(*admin_.org).org;
    // The administrators are changed in a copy of the items and the bounded list is rebuilt from
    // it. The owner needs a mail address here to appear in the roster.
    auto admins = record.admins.items();
    admins[0].address = proto::MailAddressText::copy("owner@example.com").value();
    record.admins = decltype(record.admins)::from(std::move(admins)).value();
    struct Seat {
      const char* address;
      std::optional<std::string_view> user;
      std::uint64_t removed_at;
    };
    // One seat that belongs in the roster and three that must not add a row, each for a different
    // reason.
    const Seat seats[] = {{"bob@example.com", kBob, 0},
                          {"carl@example.com", kCarl, now()},    // removed
                          {"dan@example.com", std::nullopt, 0},  // not joined
                          {"owner@example.com", kZed, 0}};       // the owner's address again
    for (const Seat& seat : seats) {
      proto::OrgMember m;
      // The list grows with each push, so each seat's id is filled with a different byte.
      m.invite_id.fill(static_cast<std::uint8_t>(record.members.size() + 1));
      m.address = proto::MailAddressText::copy(seat.address).value();
      if (seat.user) m.user_id = proto::AddressText::copy(*seat.user).value();
      // Zero means the member was not removed; another value is the time of removal.
      m.removed_at = seat.removed_at;
      ASSERT_TRUE(record.members.push(std::move(m)));
    }
    auto keys = platform::admin_device_keys(admin_, store_).value();
    service_->set_admin_keys(org_id(), {keys.own.public_key()});
  }
  const proto::OrgRecord& record() { return std::get<proto::AdminState>(*admin_.org).org; }
  // Goes through the command under test, unlike publish(), so the roster, role and version rules
  // apply.
  KindResult<ipc::DirectoryAdminView> publish_listing(std::vector<ipc::ListingInput> listing) {
    return world().run(publish_org_directory_listing(session_, *client_, admin_, store_,
                                                     std::move(listing), now()));
  }
  // Changes the role in the local state only. The service is not told, so a refusal after this
  // call is decided on the administrator's side.
  void set_role(proto::AdminRole role) {
    auto& r = std::get<proto::AdminState>(*admin_.org).org;
    auto admins = r.admins.items();
    admins[0].role = role;
    r.admins = decltype(r.admins)::from(std::move(admins)).value();
  }
};

TEST_F(OrgDirectoryCommands, TheRosterHoldsJoinedMembersAndAddressedAdministratorsOncePerAddress) {
  // One administrator and four seats give two rows: carl is removed, dan has no user id, and zed's
  // seat repeats the owner's address, for which the administrator's own user id is kept.
  EXPECT_EQ(org_roster(record()),
            (std::vector<RosterPair>{{"bob@example.com", std::string(kBob)},
                                     {"owner@example.com", std::string(testing::kOwnerUser)}}));
  // Without a directory every row is unlisted; a seat administrator may edit, a policy
  // administrator sees the same rows without.
  auto view = world().run(org_directory_admin(session_, *client_, admin_, store_));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  // Version 0 and issue time 0 stand for no directory, so the first publication can be version 1.
  EXPECT_EQ(view->version, 0u);
  EXPECT_EQ(view->issued_at, 0u);
  ASSERT_EQ(view->members.size(), 2u);
  EXPECT_FALSE(view->members[0].listed);
  EXPECT_TRUE(view->may_edit);
  set_role(proto::AdminRole::PolicyAdmin);
  auto read_only = world().run(org_directory_admin(session_, *client_, admin_, store_));
  ASSERT_TRUE(read_only);
  EXPECT_FALSE(read_only->may_edit);
  EXPECT_EQ(read_only->members, view->members);
  // A policy administrator may not publish, and nothing is fetched or sent.
  const std::size_t sent = service_->published_paths().size();
  EXPECT_EQ(publish_listing({}).error(), ErrorKind::NotAdmin);
  EXPECT_EQ(service_->published_paths().size(), sent);
}

TEST_F(OrgDirectoryCommands, AListingMatchesTheRosterInLowerCaseAndCountsVersionsFromTheService) {
  // 64 characters are accepted as a display name; the same name with one more is refused below.
  const std::string name64(64, 'n');
  auto first =
      publish_listing({{"  BOB@Example.COM ", " Bob Brown\t"}, {"owner@example.com", name64}});
  ASSERT_TRUE(first) << proto::error_code(first.error()) << " " << service_->last_refusal();
  EXPECT_EQ(first->version, 1u);
  EXPECT_TRUE(first->may_edit);
  EXPECT_EQ(first->members,
            (std::vector<ipc::ListingEntryView>{
                {"bob@example.com", std::string(kBob), true, "Bob Brown"},
                {"owner@example.com", std::string(testing::kOwnerUser), true, name64}}));
  // Fetched again through the session, so the checks cover what the service holds and not just
  // what the command answered.
  auto held = entries();
  ASSERT_TRUE(held && *held);
  ASSERT_EQ((*held)->body.entries.size(), 2u);
  EXPECT_EQ((*held)->body.entries[0].mail_address.view(), "bob@example.com");
  EXPECT_EQ((*held)->body.entries[0].user_address.view(), kBob);
  // The listing input carries no domains; the published body still holds the organisation's one.
  EXPECT_EQ((*held)->body.domains.size(), 1u);

  // Refusals upload nothing: the service keeps version 1.
  const std::string name65(65, 'n');
  std::vector<ipc::ListingInput> too_many(1025, ipc::ListingInput{"bob@example.com", ""});
  struct Case {
    std::vector<ipc::ListingInput> listing;
    ErrorKind kind;
  };
  // A removed or unjoined seat is refused just like an unknown address. Duplicates are found after
  // lowering, so bob and BOB collide, and a tab inside a name is refused although one at its end
  // is trimmed.
  const Case cases[] = {
      {{{"carl@example.com", "Carl"}}, ErrorKind::NotFound},  // removed
      {{{"dan@example.com", "Dan"}}, ErrorKind::NotFound},    // never joined
      {{{"nobody@example.com", ""}}, ErrorKind::NotFound},
      {{{"bob@example.com", "Bob"}, {"BOB@example.com", "Bob"}}, ErrorKind::InvalidSettings},
      {{{"bob@example.com", name65}}, ErrorKind::InvalidSettings},
      {{{"bob@example.com", "Bob\tBrown"}}, ErrorKind::InvalidSettings},
      {too_many, ErrorKind::InvalidSettings},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publish_listing(c.listing).error(), c.kind) << c.listing.front().address;
    // Checked after each case, so a refusal that had uploaded something would show up at the case
    // that caused it.
    EXPECT_EQ((*entries())->body.version, 1u);
  }

  // The next publication is version 2; an empty listing lists nobody.
  auto second = publish_listing({});
  ASSERT_TRUE(second) << proto::error_code(second.error());
  EXPECT_EQ(second->version, 2u);
  // Rows come from the roster and not from the listing, so both people are still shown, now
  // unlisted.
  for (const auto& row : second->members) EXPECT_FALSE(row.listed) << row.address;

  // A current directory that does not open under the organisation's keys: nothing is published.
  auto keys = platform::admin_device_keys(admin_, store_).value();
  crypto::Key32 other_shared;
  std::fill(other_shared.writable().begin(), other_shared.writable().end(), 0x42);
  // This replaces version 2 at the service. The command needs the current version to count on
  // from, and since it cannot open this record it stops instead of starting again at 1.
  publish(sealed_directory(org_id(), keys.org.org_key, other_shared.view()));
  EXPECT_EQ(publish_listing({}).error(), ErrorKind::VerificationFailed);
}

TEST_F(OrgDirectoryCommands, TheOwnEntryIsMarkedAndNeverAContact) {
  // The view is built from a plain body, so nothing is signed, sealed or published in this test.
  proto::OrgDirectory body;
  body.org_name = decltype(body.org_name)::copy("Example Ltd").value();
  body.version = 3;
  const std::string own = proto::fmt_user_address(session_->own_address);
  // Both pairs must deduce to the same type for the braced list, hence the explicit std::string
  // around the second user id.
  for (auto [address, user] : {std::pair{"me@example.com", own},
                               std::pair{"odd@example.com", std::string("not a user id")}}) {
    proto::DirectoryEntry e;
    e.mail_address = decltype(e.mail_address)::copy(address).value();
    e.user_address = decltype(e.user_address)::copy(user).value();
    ASSERT_TRUE(body.entries.push(std::move(e)));
  }
  const ipc::OrgDirectoryView view = world().run(directory_view_of(session_, body));
  EXPECT_EQ(view.org_name, "Example Ltd");
  EXPECT_EQ(view.version, 3u);
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_TRUE(view.entries[0].is_self);
  EXPECT_FALSE(view.entries[0].is_contact);
  // A user address that does not parse still gets its row, with both flags false, so one odd entry
  // does not cost the reader the rest of the directory.
  EXPECT_FALSE(view.entries[1].is_self);
  EXPECT_FALSE(view.entries[1].is_contact);
}

}  // namespace org_directory_tests
}  // namespace
}  // namespace vantrel::api
