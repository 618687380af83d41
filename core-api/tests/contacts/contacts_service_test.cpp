/*
 * Runs ContactsService on a contact book held in memory, with no session or store behind it.
 * ServiceFixture owns the book and counts the calls of the change hook; a table row prepares the
 * book, performs one operation and then checks the result, the book and the count. In these rows a
 * refused operation leaves the count at 0 and an accepted one raises it to 1, even if it had
 * nothing to change. The views and the recipient check are tested as plain reads of the same book.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"

namespace vantrel::api {
namespace {

// The two Bob addresses share the handle and differ in the part after the dot, as after a key
// change. Lower case with dashes is the form the book uses for its map keys, so other spellings
// have to be brought to it.
constexpr std::string_view kBob = "bob.abcd-efgh-jkmn";
constexpr std::string_view kNewBob = "bob.mnpq-rstv-wxyz";
constexpr std::string_view kCarol = "carol.0123-4567-89ab";

proto::AddressText text_of(std::string_view t) { return *proto::AddressText::from(std::string(t)); }

// The seed becomes the first byte of the digest and the rest stays zero. add_bob gives the same
// seed to key_entry, so the contact record and the key entry name the same digest.
proto::ContactRecord contact_record(std::uint8_t seed) {
  proto::ContactRecord r;
  r.card.address = text_of(kBob);
  r.card.display_name = *decltype(r.card.display_name)::from("Bob");
  r.fp_digest[0] = seed;
  return r;
}

// The device list gets a version but no devices. The seed in the key's first byte lets a test tell
// these pinned keys from waiting ones.
proto::ContactKeyEntry key_entry(std::string_view address, std::uint8_t seed) {
  proto::ContactKeyEntry e;
  e.address = text_of(address);
  e.identity_key.bytes[0] = seed;
  e.user_digest[0] = seed;
  e.device_list.version = 1;
  return e;
}

// Differs from the pinned entry in each field that accepting must carry over: the address, key
// byte 9 against 3, and list version 4 against 1.
proto::PendingKeyChange pending_change() {
  proto::PendingKeyChange p;
  p.address = text_of(kNewBob);
  p.identity_key.bytes[0] = 9;
  p.device_list.version = 4;
  return p;
}

// The order of the members matters: `service` is built from `contacts`, and its hook writes to
// `hooks`, so both have to be declared before it. The hook holds `this`, so a fixture must stay
// where it was made and not be copied or moved.
struct ServiceFixture {
  std::shared_ptr<mail::SharedContacts> contacts = std::make_shared<mail::SharedContacts>();
  int hooks = 0;
  ContactsService service{contacts, *proto::parse_user_address("alice.2222-3333-4444"),
                          proto::Digest32{7}, [this](const mail::ContactsState&) { ++hooks; }};
  // Single-threaded set-up and checks: the lock is taken and let go around the access.
  mail::ContactsState& state() { return *contacts->state.write_blocking(); }
  mail::ContactKeyBook& keys() { return *contacts->keys.write_blocking(); }
  // Adds Bob to both maps: the contact under the full address, the keys under the handle "bob".
  // With `pending`, a key change is waiting as well.
  void add_bob(bool pending = false) {
    state().contacts.emplace(std::string(kBob), contact_record(3));
    auto e = key_entry(kBob, 3);
    if (pending) e.pending_change = pending_change();
    keys().emplace("bob", std::move(e));
  }
  void add_request(std::string_view from) {
    proto::BookRequest r;
    r.note = "hi";
    state().book.pending.emplace(std::string(from), std::move(r));
  }
};

// An empty `error` means that the operation must succeed. `check` may be null when there is
// nothing to look at in the book, and `hooks` is the exact number of hook calls expected.
struct ServiceCase {
  std::string name;
  std::function<void(ServiceFixture&)> setup;
  std::function<KindResult<void>(ContactsService&)> op;
  std::optional<proto::ErrorKind> error;
  std::function<void(ServiceFixture&)> check;
  int hooks;
};

// Unblocking or enabling a stranger succeeds and still calls the hook, while disabling, verifying
// or unverifying one is NotFound. Blocking needs no contact at all.
TEST(ContactsServiceTest, OperationsTable) {
  const std::vector<ServiceCase> cases = {
      {"block with capitals and dashes is the lower-case contact",
       [](ServiceFixture& f) { f.add_bob(); },
       [](ContactsService& s) { return s.contact_block("  BOB.ABCD-EFGH-JKMN "); }, std::nullopt,
       [](ServiceFixture& f) {
         // Compares the whole set, so the outer spaces and capitals must be gone and no second
         // spelling may be stored beside the first.
         EXPECT_EQ(f.state().book.blocked, (std::set<std::string>{std::string(kBob)}));
       },
       1},
      {"block with dashes elsewhere", [](ServiceFixture& f) { f.add_bob(); },
       [](ContactsService& s) { return s.contact_block("Bob.AB-CDEFGH-JKM-N"); }, std::nullopt,
       [](ServiceFixture& f) { EXPECT_TRUE(f.state().book.blocked.contains(std::string(kBob))); },
       1},
      {"a handle alone", [](ServiceFixture& f) { f.add_bob(); },
       [](ContactsService& s) { return s.contact_block("bob"); }, proto::ErrorKind::InvalidUserId,
       [](ServiceFixture& f) { EXPECT_TRUE(f.state().book.blocked.empty()); }, 0},
      {"blocking drops the pending request", [](ServiceFixture& f) { f.add_request(kCarol); },
       [](ContactsService& s) { return s.contact_block(kCarol); }, std::nullopt,
       [](ServiceFixture& f) {
         // Carol is no contact, only the sender of a request. Blocking her has to do both things
         // in one operation, with one hook call.
         EXPECT_TRUE(f.state().book.pending.empty());
         EXPECT_TRUE(f.state().book.blocked.contains(std::string(kCarol)));
       },
       1},
      {"blocking a non-contact forgets its pending key change",
       [](ServiceFixture& f) {
         // Only the key entry is added, without a contact record; add_bob would make Bob a
         // contact, and the row after this one shows that a contact's waiting change is kept.
         auto e = key_entry(kBob, 3);
         e.pending_change = pending_change();
         f.keys().emplace("bob", std::move(e));
       },
       [](ContactsService& s) { return s.contact_block(kBob); }, std::nullopt,
       [](ServiceFixture& f) { EXPECT_FALSE(f.keys().at("bob").pending_change); }, 1},
      {"blocking a contact keeps its pending key change",
       [](ServiceFixture& f) { f.add_bob(true); },
       [](ContactsService& s) { return s.contact_block(kBob); }, std::nullopt,
       [](ServiceFixture& f) { EXPECT_TRUE(f.keys().at("bob").pending_change); }, 1},
      {"disable of a stranger", [](ServiceFixture&) {},
       [](ContactsService& s) { return s.contact_disable(kCarol); }, proto::ErrorKind::NotFound,
       [](ServiceFixture& f) { EXPECT_TRUE(f.state().book.disabled.empty()); }, 0},
      {"disable of a contact", [](ServiceFixture& f) { f.add_bob(); },
       [](ContactsService& s) { return s.contact_disable("BOB.abcdefghjkmn"); }, std::nullopt,
       [](ServiceFixture& f) { EXPECT_TRUE(f.state().book.disabled.contains(std::string(kBob))); },
       1},
      {"unblock of a stranger", [](ServiceFixture&) {},
       [](ContactsService& s) { return s.contact_unblock(kCarol); }, std::nullopt, nullptr, 1},
      {"unblock of a blocked address",
       [](ServiceFixture& f) { f.state().book.blocked.insert(std::string(kCarol)); },
       [](ContactsService& s) { return s.contact_unblock(kCarol); }, std::nullopt,
       [](ServiceFixture& f) { EXPECT_TRUE(f.state().book.blocked.empty()); }, 1},
      {"enable of a stranger", [](ServiceFixture&) {},
       [](ContactsService& s) { return s.contact_enable(kCarol); }, std::nullopt, nullptr, 1},
      {"enable of a disabled contact",
       [](ServiceFixture& f) {
         f.add_bob();
         f.state().book.disabled.insert(std::string(kBob));
       },
       [](ContactsService& s) { return s.contact_enable(kBob); }, std::nullopt,
       [](ServiceFixture& f) { EXPECT_TRUE(f.state().book.disabled.empty()); }, 1},
      {"mark verified while a key change waits", [](ServiceFixture& f) { f.add_bob(true); },
       [](ContactsService& s) { return s.contact_mark_verified(kBob); },
       proto::ErrorKind::KeyChangePending,
       [](ServiceFixture& f) { EXPECT_FALSE(f.state().contacts.at(std::string(kBob)).verified); },
       0},
      {"mark verified", [](ServiceFixture& f) { f.add_bob(); },
       [](ContactsService& s) { return s.contact_mark_verified(kBob); }, std::nullopt,
       [](ServiceFixture& f) { EXPECT_TRUE(f.state().contacts.at(std::string(kBob)).verified); },
       1},
      {"mark verified of a stranger", [](ServiceFixture&) {},
       [](ContactsService& s) { return s.contact_mark_verified(kCarol); },
       proto::ErrorKind::NotFound, nullptr, 0},
      {"unverify",
       [](ServiceFixture& f) {
         f.add_bob();
         f.state().contacts.at(std::string(kBob)).verified = true;
       },
       [](ContactsService& s) { return s.contact_unverify(kBob); }, std::nullopt,
       [](ServiceFixture& f) { EXPECT_FALSE(f.state().contacts.at(std::string(kBob)).verified); },
       1},
      {"unverify of a stranger", [](ServiceFixture&) {},
       [](ContactsService& s) { return s.contact_unverify(kCarol); }, proto::ErrorKind::NotFound,
       nullptr, 0},
      {"accept key change takes the waiting keys and clears the mark",
       [](ServiceFixture& f) {
         // The mark is set first, so that the check can show it was cleared by accepting and not
         // just never set.
         f.add_bob(true);
         f.state().contacts.at(std::string(kBob)).verified = true;
       },
       [](ContactsService& s) { return s.contact_accept_key_change(kBob); }, std::nullopt,
       [](ServiceFixture& f) {
         // The key entry stays under "bob", because the handle is the same, and takes over the new
         // key, address and list version. The contact record moves from the old address to the new
         // one, so a lookup by the old address no longer finds it.
         const auto& e = f.keys().at("bob");
         EXPECT_FALSE(e.pending_change);
         EXPECT_EQ(e.identity_key.bytes[0], 9);
         EXPECT_EQ(e.address.view(), kNewBob);
         EXPECT_EQ(e.device_list.version, 4u);
         ASSERT_TRUE(f.state().contacts.contains(std::string(kNewBob)));
         EXPECT_FALSE(f.state().contacts.contains(std::string(kBob)));
         EXPECT_FALSE(f.state().contacts.at(std::string(kNewBob)).verified);
       },
       1},
      {"accept without a waiting change", [](ServiceFixture& f) { f.add_bob(); },
       [](ContactsService& s) { return s.contact_accept_key_change(kBob); },
       proto::ErrorKind::NotFound, nullptr, 0},
      {"accept for a stranger", [](ServiceFixture&) {},
       [](ContactsService& s) { return s.contact_accept_key_change(kCarol); },
       proto::ErrorKind::NotFound, nullptr, 0},
      {"reject drops the waiting change, the pinned keys stay",
       [](ServiceFixture& f) { f.add_bob(true); },
       [](ContactsService& s) { return s.contact_reject_key_change(kBob); }, std::nullopt,
       [](ServiceFixture& f) {
         // Key byte 3 and the old address are the pinned values from key_entry; 9 and the new
         // address would mean that the change had been taken instead of dropped.
         const auto& e = f.keys().at("bob");
         EXPECT_FALSE(e.pending_change);
         EXPECT_EQ(e.identity_key.bytes[0], 3);
         EXPECT_EQ(e.address.view(), kBob);
       },
       1},
      {"reject without a waiting change", [](ServiceFixture& f) { f.add_bob(); },
       [](ContactsService& s) { return s.contact_reject_key_change(kBob); },
       proto::ErrorKind::NotFound, nullptr, 0},
      {"decline without a request", [](ServiceFixture&) {},
       [](ContactsService& s) { return s.contact_decline_request(kCarol); },
       proto::ErrorKind::NotFound, nullptr, 0},
      {"decline a request", [](ServiceFixture& f) { f.add_request(kCarol); },
       [](ContactsService& s) { return s.contact_decline_request("CAROL.0123456789AB"); },
       std::nullopt, [](ServiceFixture& f) { EXPECT_TRUE(f.state().book.pending.empty()); }, 1},
      {"every operation refuses a text that is no address", [](ServiceFixture&) {},
       [](ContactsService& s) { return s.contact_unverify("not an address"); },
       proto::ErrorKind::InvalidUserId, nullptr, 0},
  };
  // Each row gets a new fixture, so neither the book nor the hook count carries over and the rows
  // can stand in any order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    c.setup(f);
    const auto r = c.op(f.service);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      // GoogleTest evaluates the streamed part only when the expectation fails, so error() is not
      // called on a result that holds no error.
      EXPECT_TRUE(r) << proto::error_code(r.error());
    }
    if (c.check) c.check(f);
    EXPECT_EQ(f.hooks, c.hooks);
  }
}

TEST(ContactsServiceTest, ViewsReadTheBook) {
  ServiceFixture f;
  f.add_bob(true);
  f.keys().at("bob").key_changes.push_back({proto::KeyChange::DeviceAdded{{}, 2}});
  // key_entry leaves the device list empty, so the one device the view reports comes from this set
  // of confirmed devices.
  f.keys().at("bob").confirmed_devices.insert(proto::DeviceId{1});
  f.state().book.disabled.insert(std::string(kBob));
  auto detail = f.service.contact_detail_view("Bob.ABCDEFGHJKMN");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->user_id, kBob);
  EXPECT_EQ(detail->display_name, "Bob");
  EXPECT_EQ(detail->devices, 1u);
  ASSERT_TRUE(detail->key_change);
  EXPECT_EQ(detail->key_change->new_user_id, kNewBob);
  ASSERT_EQ(detail->history.size(), 1u);
  EXPECT_EQ(detail->history[0], (ipc::KeyHistoryView{ipc::KeyHistoryKind::DeviceAdded, 2}));
  EXPECT_TRUE(detail->disabled);
  EXPECT_FALSE(detail->blocked);
  // A well-formed address that is not in the book is NotFound, while a handle alone is refused as
  // no address before anything is looked up.
  EXPECT_EQ(f.service.contact_detail_view(kCarol).error(), proto::ErrorKind::NotFound);
  EXPECT_EQ(f.service.contact_detail_view("bob").error(), proto::ErrorKind::InvalidUserId);

  auto safety = f.service.contact_safety_number_view(kBob);
  ASSERT_TRUE(safety);
  // The first bytes match the fixture: 7 is the digest given to the service as its own, 3 the seed
  // add_bob uses for Bob. The number is then computed here without the service, as a value to
  // compare with.
  const proto::Digest32 own{7};
  const proto::Digest32 theirs{3};
  const auto number = crypto::safety_number(own, theirs);
  ASSERT_EQ(safety->groups.size(), 12u);
  // A group is text of exactly five characters, while the computed group is a number. Reading the
  // text with stoul drops leading zeros, so "00042" would equal 42, and the length check makes
  // sure the zeros are there.
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(safety->groups[i].size(), 5u);
    EXPECT_EQ(std::stoul(safety->groups[i]), number.groups[i]);
  }
  // The payload starts with one byte of value 1, then the own digest from byte 1, then the
  // contact's. A digest has 32 bytes, so the second begins at 1 + 32 = 33.
  EXPECT_EQ(safety->qr_payload[0], 1);
  EXPECT_EQ(safety->qr_payload[1], 7);
  EXPECT_EQ(safety->qr_payload[33], 3);
  EXPECT_TRUE(safety->key_changed);
  // A contact marked verified before its key changed is not shown verified while the change
  // waits; once none waits, the mark shows again.
  f.state().contacts.at(std::string(kBob)).verified = true;
  EXPECT_FALSE(f.service.contact_safety_number_view(kBob)->verified);
  // Takes the waiting change away without going through the service, leaving the stored mark
  // alone. The view must therefore work out `verified` from the mark and the waiting change
  // together each time.
  f.keys().at("bob").pending_change.reset();
  const auto settled = f.service.contact_safety_number_view(kBob);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->key_changed);
  EXPECT_TRUE(settled->verified);
  // No view may call the hook, because reading changes nothing that needs a save.
  EXPECT_EQ(f.hooks, 0);
}

// Each recipient is put in one list by the first reason that applies, and a reason found for one
// of them makes the overall answer false.
TEST(ContactsServiceTest, SendCheckSortsEachRecipient) {
  struct Case {
    std::string name;
    std::function<void(ServiceFixture&)> setup;
    std::vector<std::string> recipients;
    // The rows fill this by position: the overall answer, contacts with a waiting key change as
    // address and name, unknown recipients, deleted ones, disabled ones. Reordering the fields of
    // the view would change what the rows mean.
    SendCheckView expected;
  };
  const std::vector<Case> cases = {
      {"a plain contact",
       [](ServiceFixture& f) { f.add_bob(); },
       {"BOB.ABCDEFGHJKMN"},
       {true, {}, {}, {}, {}}},
      {"a stranger and a text",
       [](ServiceFixture&) {},
       {std::string(kCarol), "hello"},
       {false, {}, {std::string(kCarol), "hello"}, {}, {}}},
      {"deleted goes before disabled",
       [](ServiceFixture& f) {
         // Bob is both deleted and disabled but must appear only in the deleted list.
         f.add_bob();
         f.state().book.deleted.emplace(std::string(kBob), 5);
         f.state().book.disabled.insert(std::string(kBob));
       },
       {std::string(kBob)},
       {false, {}, {}, {std::string(kBob)}, {}}},
      {"disabled",
       [](ServiceFixture& f) {
         // Bob also has a waiting key change here, yet only the disabled list names him, so
         // disabled goes before a key change.
         f.add_bob(true);
         f.state().book.disabled.insert(std::string(kBob));
       },
       {std::string(kBob)},
       {false, {}, {}, {}, {std::string(kBob)}}},
      {"a key change waits",
       [](ServiceFixture& f) { f.add_bob(true); },
       {std::string(kBob)},
       {false, {{std::string(kBob), "Bob"}}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    c.setup(f);
    // The whole view is compared, so a recipient named in a second list fails the row too. A text
    // that is no address, such as "hello", comes back unchanged among the unknown ones and is not
    // an error.
    EXPECT_EQ(f.service.contacts_check_recipients(c.recipients), c.expected);
  }
}

}  // namespace
}  // namespace vantrel::api
