// Organisation address pins: observations, notices, decisions and the stored form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/mail/mailbox/org_pins.hpp"

namespace vantrel::mail {
namespace {

// The test number goes into the first byte and the rest stays zero, so two keys are equal exactly
// when their numbers are.
proto::Digest32 pin_key(std::uint8_t n) {
  proto::Digest32 k{};
  k[0] = n;
  return k;
}

// The defaults, key 1 and sequence 5, are the values the first pin of each test gets. A changed
// identity byte gives the binding another digest, which is how a case makes the same user look
// different.
Observation pin_obs(std::string address, std::string user, std::uint8_t identity,
                    std::uint8_t key = 1, std::uint64_t sequence = 5) {
  return Observation{std::move(address), std::move(user), proto::Bytes{identity, 0x42},
                     pin_key(key),       sequence,        false};
}

// One store runs through the whole test, so each step builds on the pins, pending changes and
// times left by the steps before it. Reordering the observations changes the expected outcomes.
TEST(OrgPins, Observations) {
  OrgPins pins;
  EXPECT_EQ(observe(pins, pin_obs("ann@org.example", "ann", 1), 100), ObserveOutcome::FirstSeen);
  // The first address of a domain also pins the domain's key, with the time of that observation.
  EXPECT_EQ(pins.domains.at("org.example"), (DomainPin{pin_key(1), 100, std::nullopt, false}));
  EXPECT_EQ(pins.addresses.at("ann@org.example").binding.sequence, 5u);

  // The same binding: a higher sequence replaces, a lower one changes only last_seen.
  EXPECT_EQ(observe(pins, pin_obs("ann@org.example", "ann", 1, 1, 9), 200),
            ObserveOutcome::Matches);
  // The sequence goes from 5 to 9 here; the next observation carries 2, so 9 stays while last_seen
  // still moves to 300.
  EXPECT_EQ(pins.addresses.at("ann@org.example").binding.sequence, 9u);
  EXPECT_EQ(observe(pins, pin_obs("ann@org.example", "ann", 1, 1, 2), 300),
            ObserveOutcome::Matches);
  EXPECT_EQ(pins.addresses.at("ann@org.example").binding.sequence, 9u);
  EXPECT_EQ(pins.addresses.at("ann@org.example").last_seen, 300u);
  EXPECT_EQ(addresses_of_user(pins, "ann"), std::vector<std::string>{"ann@org.example"});

  // Another user: pending, and the address is nobody's until decided.
  EXPECT_EQ(observe(pins, pin_obs("ann@org.example", "bob", 2), 400),
            ObserveOutcome::ChangePending);
  // The old binding stays in place while the change waits. Only a decision may replace it.
  EXPECT_EQ(pins.addresses.at("ann@org.example").binding.user, "ann");
  EXPECT_TRUE(addresses_of_user(pins, "ann").empty());
  EXPECT_TRUE(addresses_of_user(pins, "bob").empty());
  // Seeing the pinned binding again does not withdraw the pending one, so the answer stays
  // ChangePending.
  EXPECT_EQ(observe(pins, pin_obs("ann@org.example", "ann", 1, 1, 9), 410),
            ObserveOutcome::ChangePending);
  // The identity byte differs as well, yet both flags stay false: a change of user is reported by
  // the second user name alone.
  EXPECT_EQ(rebind_notice(pins, "ann@org.example"),
            (RebindNotice{"ann@org.example", "ann", "bob", false, false}));
  // The user who would gain the address gets the notice too, although the address is still bound
  // to ann.
  EXPECT_EQ(notices_for_user(pins, "bob").size(), 1u);
  EXPECT_TRUE(notices_for_user(pins, "carl").empty());

  // A new key for the domain: every address of it answers 2, a new one too.
  EXPECT_EQ(observe(pins, pin_obs("cat@other.example", "cat", 3), 500), ObserveOutcome::FirstSeen);
  // dan's address is new, but key 2 differs from the key 1 pinned through cat, so even a first
  // observation has to wait.
  EXPECT_EQ(observe(pins, pin_obs("dan@other.example", "dan", 4, 2), 510),
            ObserveOutcome::ChangePending);
  EXPECT_EQ(observe(pins, pin_obs("cat@other.example", "cat", 3), 520),
            ObserveOutcome::ChangePending);
  EXPECT_EQ(observe(pins, pin_obs("eve@other.example", "eve", 5), 530),
            ObserveOutcome::ChangePending);
  EXPECT_TRUE(domain_change_pending(pins, "cat@other.example"));
  EXPECT_FALSE(domain_change_pending(pins, "x@unknown.example"));
  // No new user is named, because the pending change belongs to the domain and not to this
  // address.
  EXPECT_EQ(rebind_notice(pins, "cat@other.example"),
            (RebindNotice{"cat@other.example", "cat", std::nullopt, false, true}));
  // cat's own binding never changed, but a pending domain key is enough to withhold the address.
  EXPECT_TRUE(addresses_of_user(pins, "cat").empty());

  // Two at signs: the domain is after the last one. The flag sticks.
  Observation odd = pin_obs("a@b@org.example", "ann", 6);
  odd.unvalidated = true;
  EXPECT_EQ(address_domain("a@b@org.example"), "org.example");
  EXPECT_EQ(observe(pins, odd, 600), ObserveOutcome::FirstSeen);
  // Splitting at the first at sign would have created this entry.
  EXPECT_FALSE(pins.domains.contains("b@org.example"));
  EXPECT_TRUE(pins.domains.at("org.example").flagged);
  EXPECT_EQ(observe(pins, pin_obs("a@b@org.example", "ann", 6), 610), ObserveOutcome::Matches);
  EXPECT_TRUE(pins.domains.at("org.example").flagged);

  // The stored form.
  auto bytes = encode_org_pins(pins);
  // By now the store holds a pending user, a pending domain key and a flagged domain, so the round
  // trip covers those as well as plain pins.
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], kOrgPinsVersion);
  EXPECT_EQ(decode_org_pins(*bytes), pins);
  proto::Bytes v2 = *bytes;
  v2[0] = 2;
  EXPECT_FALSE(decode_org_pins(v2).has_value());
  EXPECT_FALSE(decode_org_pins({}).has_value());
  // Every shorter prefix is refused.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(decode_org_pins(proto::ByteView(bytes->data(), n)).has_value()) << n;
  }
}

TEST(OrgPins, Decisions) {
  struct Case {
    const char* name;
    std::vector<Observation> seen;  // after ann@org.example first seen as ann, binding 1, key 1
    bool accept;
    Binding binding_after;
    proto::Digest32 key_after;
  };
  const Binding ann{"ann", {}, pin_key(1), 5};
  // The expected digest is read from a throwaway store. This works only because the digest does
  // not depend on the address or the user, which are both z here.
  const auto digest_of = [](std::uint8_t b) {
    OrgPins p;
    observe(p, pin_obs("z@z", "z", b), 0);
    return p.addresses.at("z@z").binding.digest;
  };
  Binding ann1 = ann;
  ann1.digest = digest_of(1);
  Binding bob2{"bob", digest_of(2), pin_key(1), 5};
  Binding ann3{"ann", digest_of(3), pin_key(1), 5};
  const std::vector<Case> cases = {
      {"accept another user", {pin_obs("ann@org.example", "bob", 2)}, true, bob2, pin_key(1)},
      {"reject another user", {pin_obs("ann@org.example", "bob", 2)}, false, ann1, pin_key(1)},
      {"accept a new digest", {pin_obs("ann@org.example", "ann", 3)}, true, ann3, pin_key(1)},
      {"accept a new domain key",
       {pin_obs("new@org.example", "new", 4, 9)},
       true,
       ann1,
       pin_key(9)},
      {"reject a new domain key",
       {pin_obs("new@org.example", "new", 4, 9)},
       false,
       ann1,
       pin_key(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrgPins pins;
    observe(pins, pin_obs("ann@org.example", "ann", 1), 1);
    for (const auto& o : c.seen) observe(pins, o, 2);
    // The name is a char pointer, so one side has to be a std::string for the text to be compared.
    if (c.name == std::string("accept a new digest")) {
      EXPECT_TRUE(rebind_notice(pins, "ann@org.example")->key_changed);
    }
    auto r =
        c.accept ? accept_rebind(pins, "ann@org.example") : reject_rebind(pins, "ann@org.example");
    ASSERT_TRUE(r);
    const AddressPin& pin = pins.addresses.at("ann@org.example");
    EXPECT_EQ(pin.binding, c.binding_after);
    EXPECT_FALSE(pin.pending.has_value());
    EXPECT_EQ(pins.domains.at("org.example").org_key, c.key_after);
    EXPECT_FALSE(pins.domains.at("org.example").pending_key.has_value());
    // Decided: nothing is pending any more.
    const OrgPins after = pins;
    // A second decision finds nothing pending, and the comparison with the copy shows that the
    // failed calls changed nothing.
    EXPECT_EQ(accept_rebind(pins, "ann@org.example"), std::unexpected(proto::ErrorKind::NotFound));
    EXPECT_EQ(reject_rebind(pins, "ann@org.example"), std::unexpected(proto::ErrorKind::NotFound));
    EXPECT_EQ(pins, after);
  }
  OrgPins empty;
  EXPECT_EQ(accept_rebind(empty, "x@org.example"), std::unexpected(proto::ErrorKind::NotFound));
}

}  // namespace
}  // namespace vantrel::mail
