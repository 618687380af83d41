#include "vantrel/mail/delivery/peer_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/sync_entries.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using testing::KeyAccount;

NodeKey device_key_of(const KeyAccount& a, std::size_t device) {
  return node_key_of(a.devices[device].identity.public_key());
}

WatchKey watch(std::uint8_t b) {
  WatchKey k{};
  k.fill(b);
  return k;
}

SharedPeerDevice own_device(const KeyAccount& a, std::size_t i) {
  auto d = std::make_shared<PeerDevice>();
  d->address = a.text;
  d->identity = a.devices[i].identity.public_key();
  d->device_id = a.id(i);
  d->node_key = device_key_of(a, i);
  return d;
}

// Six contacts with two devices each, and the own account with three.
class PeerTablesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    accounts_ = new std::vector<KeyAccount>();
    for (const char* h : {"bob", "carol", "dave", "erin", "frank", "gina", "me"}) {
      accounts_->push_back(KeyAccount::make(h, h == std::string("me") ? 3 : 2));
    }
  }
  static void TearDownTestSuite() { delete accounts_; }

  static const KeyAccount& acct(std::size_t i) { return (*accounts_)[i]; }
  static const KeyAccount& bob() { return acct(0); }
  static const KeyAccount& carol() { return acct(1); }
  static const KeyAccount& dave() { return acct(2); }
  static const KeyAccount& erin() { return acct(3); }
  static const KeyAccount& frank() { return acct(4); }
  static const KeyAccount& gina() { return acct(5); }
  static const KeyAccount& me() { return acct(6); }

  void SetUp() override {
    for (std::size_t i = 0; i < 6; ++i) {
      const auto& a = acct(i);
      book_.emplace(a.handle, a.key_entry(a.list(1, {0, 1}), {0, 1}));
      lists_.contacts.emplace(a.text,
                              ContactListEntry{a.text, watch(static_cast<std::uint8_t>(i))});
    }
  }

  void rebuild() { ASSERT_TRUE(rebuild_peer_tables(*tables_, book_, lists_)); }

  static std::vector<KeyAccount>* accounts_;
  ContactKeyBook book_;
  ContactLists lists_;
  std::shared_ptr<PeerTables> tables_ = new_peer_tables();
};
std::vector<KeyAccount>* PeerTablesTest::accounts_ = nullptr;

TEST_F(PeerTablesTest, TheRebuildFollowsTheBookAndTheLists) {
  // carol's list entry differs from her stored address in letter case.
  std::string upper = carol().text;
  upper[0] = 'C';
  lists_.contacts.erase(carol().text);
  lists_.contacts.emplace(upper, ContactListEntry{upper, watch(1)});
  lists_.deleted.insert(dave().text);
  lists_.blocked.insert(erin().text);
  lists_.disabled.insert(frank().text);
  // gina: a key change waits; bob: his second device's key does not parse.
  auto& g = book_.at(gina().handle);
  g.pending_change = proto::PendingKeyChange{g.address, g.identity_key, g.device_list, {}};
  auto& b = book_.at(bob().handle);
  auto bad = b.device_list.devices.items()[1];
  bad.identity_key.bytes.fill(0);
  bad.identity_key.bytes[0] = 1;  // the Ed25519 identity point: small order
  b.device_list.devices = *proto::DeviceEntries::from({b.device_list.devices.items()[0], bad});

  rt::log::CaptureLayer* capture = nullptr;
  auto layer = std::make_shared<rt::log::CaptureLayer>();
  capture = layer.get();
  rt::log::replace(*rt::log::Filter::parse("warn"), {layer});
  rebuild();
  rt::log::uninstall();

  // Skipped: carol (address differs), dave (deleted), each logged with its reason.
  EXPECT_FALSE(label_keyed_lookup(*tables_, upper));
  EXPECT_FALSE(label_keyed_lookup(*tables_, carol().text));
  EXPECT_FALSE(peer_table_get(*tables_, device_key_of(carol(), 0)));
  EXPECT_FALSE(label_keyed_lookup(*tables_, dave().text));
  std::vector<std::string> reasons;
  for (const auto& r : capture->named("contact_skipped")) reasons.push_back(r.fields.at(0).second);
  EXPECT_EQ(reasons, (std::vector<std::string>{"address_differs", "deleted"}));
  // Whatever the rebuild skipped, the prune's keep set still holds their devices.
  const auto keep = device_keep_set(book_, {});
  EXPECT_TRUE(keep.contains(carol().id(0)) && keep.contains(dave().id(1)));

  const auto bob_entry = label_keyed_lookup(*tables_, bob().text);
  ASSERT_TRUE(bob_entry);
  ASSERT_EQ(bob_entry->devices.size(), 1u);
  EXPECT_EQ(bob_entry->devices[0], peer_table_get(*tables_, device_key_of(bob(), 0)));
  EXPECT_TRUE(bob_entry->devices[0]->confirmed && bob_entry->devices[0]->prekey);
  EXPECT_EQ(bob_entry->devices[0]->entry_value, b.device_list.devices[0].dh_identity);
  EXPECT_FALSE(bob_entry->on_hold);

  const auto erin_entry = label_keyed_lookup(*tables_, erin().text);
  ASSERT_TRUE(erin_entry);
  EXPECT_EQ(erin_entry->devices.size(), 2u);
  EXPECT_FALSE(erin_entry->on_hold || erin_entry->disabled);
  const auto frank_entry = label_keyed_lookup(*tables_, frank().text);
  ASSERT_TRUE(frank_entry);
  EXPECT_EQ(frank_entry->devices.size(), 2u);
  EXPECT_TRUE(frank_entry->on_hold && frank_entry->disabled);

  const auto gina_entry = label_keyed_lookup(*tables_, gina().text);
  ASSERT_TRUE(gina_entry);
  EXPECT_TRUE(gina_entry->on_hold);
  ASSERT_EQ(gina_entry->devices.size(), 2u);
  for (const auto& d : gina_entry->devices) EXPECT_TRUE(!d->confirmed && !d->prekey);
  EXPECT_FALSE(device_of_peer(*tables_, gina().text, device_key_of(gina(), 0)));
  EXPECT_TRUE(device_of_peer(*tables_, bob().text, device_key_of(bob(), 0)));
  EXPECT_FALSE(device_of_peer(*tables_, erin().text, device_key_of(bob(), 0)));

  // Watched: bob and gina only (not the blocked, the disabled or the skipped).
  const std::vector<WatchEntry> watched = {{bob().digest, watch(0)}, {gina().digest, watch(5)}};
  EXPECT_EQ(presence_watch_list(*tables_), watched);
  EXPECT_EQ(address_of_digest(*tables_, erin().digest), erin().text);
  EXPECT_EQ(contact_entries_all(*tables_).size(), 4u);
  EXPECT_EQ(device_map_collect(*tables_).size(), 7u);
}

// More records than one thread builds: every contact still gets its devices, in list order, each
// with its own key, confirmation and pre-key bundle, and a key that does not parse leaves only
// its own device out.
TEST_F(PeerTablesTest, ALargeBookIsParsedWholeAndInOrder) {
  constexpr std::size_t kContacts = 300;
  constexpr std::size_t kDevices = 4;
  auto bad = bob().devices[0].identity.public_key();
  bad.bytes.fill(0);
  bad.bytes[0] = 1;  // the Ed25519 identity point: small order
  const auto key_of = [&](std::size_t c, std::size_t d) {
    if ((c * kDevices + d) % 7 == 3) return bad;
    return acct((c + d) % 6).devices[d % 2].identity.public_key();
  };
  // Every other contact's devices confirmed, each with a bundle of its own (told apart by its
  // signed pre-key id); the last device of a confirmed contact without one.
  const proto::PreKeyBundle bundle = book_.at(bob().handle).prekeys.at(bob().id(0));
  const auto confirmed = [](std::size_t c) { return c % 2 == 0; };
  const auto has_bundle = [&](std::size_t c, std::size_t d) {
    return confirmed(c) && d + 1 < kDevices;
  };
  const auto bundle_id = [](std::size_t c, std::size_t d) {
    return static_cast<std::uint32_t>(c * kDevices + d);
  };
  ContactKeyBook book;
  ContactLists lists;
  std::vector<std::string> texts;
  for (std::size_t c = 0; c < kContacts; ++c) {
    proto::UserAddress a;
    a.handle = "many" + std::to_string(c);
    for (std::size_t i = 0; i < a.fingerprint.size(); ++i) {
      a.fingerprint[i] = proto::kFingerprintAlphabet[(c + i * 7) % 32];
    }
    const std::string text = proto::fmt_user_address(a);
    proto::ContactKeyEntry e;
    e.address = *proto::AddressText::from(text);
    e.user_digest[0] = static_cast<std::uint8_t>(c);
    e.user_digest[1] = static_cast<std::uint8_t>(c >> 8);
    std::vector<proto::DeviceListEntry> list(kDevices);
    for (std::size_t d = 0; d < kDevices; ++d) {
      list[d].device_id[0] = static_cast<std::uint8_t>(c);
      list[d].device_id[1] = static_cast<std::uint8_t>(c >> 8);
      list[d].device_id[2] = static_cast<std::uint8_t>(d);
      list[d].identity_key = key_of(c, d);
      if (confirmed(c)) e.confirmed_devices.insert(list[d].device_id);
      if (has_bundle(c, d)) {
        auto& b = e.prekeys.emplace(list[d].device_id, bundle).first->second;
        b.signed_prekey_id = bundle_id(c, d);
      }
    }
    e.device_list.devices = *proto::DeviceEntries::from(std::move(list));
    book.emplace(a.handle, std::move(e));
    lists.contacts.emplace(text, ContactListEntry{text, std::nullopt});
    texts.push_back(text);
  }
  ASSERT_TRUE(rebuild_peer_tables(*tables_, book, lists));
  for (std::size_t c = 0; c < kContacts; ++c) {
    SCOPED_TRACE(texts[c]);
    const auto entry = label_keyed_lookup(*tables_, texts[c]);
    ASSERT_TRUE(entry);
    std::vector<std::size_t> expected;
    for (std::size_t d = 0; d < kDevices; ++d) {
      if ((c * kDevices + d) % 7 != 3) expected.push_back(d);
    }
    ASSERT_EQ(entry->devices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& device = entry->devices[i];
      EXPECT_EQ(device->device_id[2], expected[i]);
      EXPECT_EQ(device->node_key, node_key_of(key_of(c, expected[i])));
      EXPECT_EQ(device->address, texts[c]);
      EXPECT_EQ(device->confirmed, confirmed(c));
      ASSERT_EQ(device->prekey.has_value(), has_bundle(c, expected[i]));
      if (device->prekey) {
        EXPECT_EQ(device->prekey->signed_prekey_id, bundle_id(c, expected[i]));
      }
    }
  }
}

// A rebuild keeps the records of devices nothing changed (the same shared record, its session
// keys with it) and builds new ones only where the book changed: a new key, a lost confirmation,
// a waiting key change, a new pre-key bundle; a block or a disable changes the contact's entry
// or the watch list only. What the tables answer is the same as after a rebuild from nothing.
TEST_F(PeerTablesTest, ARebuildKeepsTheRecordsOfUnchangedDevicesOnly) {
  rebuild();
  const auto before = [&](const KeyAccount& a, std::size_t d) {
    return peer_table_get(*tables_, device_key_of(a, d));
  };
  const SharedPeerDevice bob0 = before(bob(), 0);
  const SharedPeerDevice carol0 = before(carol(), 0);
  const SharedPeerDevice carol1 = before(carol(), 1);
  const SharedPeerDevice dave0 = before(dave(), 0);
  const SharedPeerDevice erin0 = before(erin(), 0);
  ASSERT_TRUE(bob0 && carol0 && carol1 && dave0 && erin0);
  // carol's second device gets another key; dave's first is no longer confirmed; erin waits for
  // a key change; frank is blocked (his records stay, the watch list loses him).
  auto& c = book_.at(carol().handle);
  auto carol_items = c.device_list.devices.items();
  std::vector<proto::DeviceListEntry> carol_list(carol_items.begin(), carol_items.end());
  carol_list[1].identity_key = me().devices[2].identity.public_key();
  c.device_list.devices = *proto::DeviceEntries::from(std::move(carol_list));
  book_.at(dave().handle).confirmed_devices.erase(dave().id(0));
  auto& e = book_.at(erin().handle);
  e.pending_change = proto::PendingKeyChange{e.address, e.identity_key, e.device_list, {}};
  lists_.blocked.insert(frank().text);
  // gina is disabled; bob's second device has a new pre-key bundle.
  lists_.disabled.insert(gina().text);
  const SharedPeerDevice bob1 = before(bob(), 1);
  ASSERT_TRUE(bob1 && bob1->prekey);
  book_.at(bob().handle).prekeys.at(bob().id(1)).signed_prekey_id += 1;
  rebuild();

  EXPECT_EQ(before(bob(), 0), bob0);
  const auto bob1_now = before(bob(), 1);
  ASSERT_TRUE(bob1_now && bob1_now->prekey);
  EXPECT_NE(bob1_now, bob1);
  EXPECT_EQ(bob1_now->prekey->signed_prekey_id, bob1->prekey->signed_prekey_id + 1);
  const auto gina_entry = label_keyed_lookup(*tables_, gina().text);
  ASSERT_TRUE(gina_entry);
  EXPECT_TRUE(gina_entry->on_hold && gina_entry->disabled);
  EXPECT_EQ(before(carol(), 0), carol0);
  EXPECT_EQ(before(frank(), 0), peer_table_get(*tables_, device_key_of(frank(), 0)));
  const auto carol_entry = label_keyed_lookup(*tables_, carol().text);
  ASSERT_TRUE(carol_entry);
  ASSERT_EQ(carol_entry->devices.size(), 2u);
  EXPECT_NE(carol_entry->devices[1], carol1);
  EXPECT_EQ(carol_entry->devices[1]->node_key, node_key_of(me().devices[2].identity.public_key()));
  EXPECT_FALSE(peer_table_get(*tables_, device_key_of(carol(), 1)));
  const auto dave_now = before(dave(), 0);
  ASSERT_TRUE(dave_now);
  EXPECT_NE(dave_now, dave0);
  EXPECT_TRUE(!dave_now->confirmed && !dave_now->prekey);
  const auto erin_now = before(erin(), 0);
  ASSERT_TRUE(erin_now);
  EXPECT_NE(erin_now, erin0);
  EXPECT_FALSE(erin_now->confirmed);

  // The same answers as tables rebuilt from nothing.
  auto fresh = new_peer_tables();
  ASSERT_TRUE(rebuild_peer_tables(*fresh, book_, lists_));
  EXPECT_EQ(presence_watch_list(*fresh), presence_watch_list(*tables_));
  const auto all_now = contact_entries_all(*tables_);
  const auto all_fresh = contact_entries_all(*fresh);
  ASSERT_EQ(all_now.size(), all_fresh.size());
  for (const auto& a : *accounts_) {
    const auto x = label_keyed_lookup(*tables_, a.text);
    const auto y = label_keyed_lookup(*fresh, a.text);
    ASSERT_EQ(x.has_value(), y.has_value()) << a.text;
    if (!x) continue;
    EXPECT_EQ(x->on_hold, y->on_hold);
    EXPECT_EQ(x->disabled, y->disabled);
    ASSERT_EQ(x->devices.size(), y->devices.size());
    for (std::size_t i = 0; i < x->devices.size(); ++i) {
      const PeerDevice& p = *x->devices[i];
      const PeerDevice& q = *y->devices[i];
      EXPECT_TRUE(p.address == q.address && p.identity == q.identity &&
                  p.device_id == q.device_id && p.entry_value == q.entry_value &&
                  p.node_key == q.node_key && p.confirmed == q.confirmed && p.prekey == q.prekey)
          << a.text << " " << i;
    }
  }
}

TEST_F(PeerTablesTest, OwnDevicesPendingPeersAndClassification) {
  EXPECT_TRUE(own_device_ids(*tables_).empty());
  rebuild();
  // bob's first device is listed as an own device too: the contact's record answers.
  ASSERT_TRUE(set_own_devices(*tables_, {own_device(me(), 2), own_device(me(), 0),
                                         own_device(me(), 1), own_device(bob(), 0)}));
  auto ids = std::vector<proto::DeviceId>{me().id(0), me().id(1), me().id(2), bob().id(0)};
  std::ranges::sort(ids);
  EXPECT_EQ(own_device_ids(*tables_), ids);
  EXPECT_EQ(own_devices_all(*tables_).size(), 4u);
  EXPECT_EQ(peer_table_get(*tables_, device_key_of(bob(), 0))->address, bob().text);
  EXPECT_EQ(peer_table_get(*tables_, device_key_of(me(), 1))->device_id, me().id(1));
  EXPECT_EQ(own_device_by_id(*tables_, me().id(2))->node_key, device_key_of(me(), 2));
  EXPECT_FALSE(own_device_by_id(*tables_, carol().id(0)));
  EXPECT_TRUE(is_own_device(*tables_, device_key_of(me(), 0)));
  EXPECT_FALSE(is_own_device(*tables_, device_key_of(carol(), 0)));

  const NodeKey archive{7};
  const NodeKey pending{8};
  const NodeKey stranger{9};
  set_archive_node(*tables_, archive);
  ASSERT_TRUE(set_pending_peers(*tables_, {{pending, "someone"}}));
  EXPECT_EQ(pending_peer_address(*tables_, pending), "someone");
  struct Case {
    NodeKey key;
    PeerClass cls;
    net::PeerAdmission admission;
  };
  const PeerTablesPolicy policy(tables_);
  for (const auto& c : std::vector<Case>{
           {device_key_of(carol(), 1), PeerClass::Known, net::PeerAdmission::Admit},
           {device_key_of(me(), 2), PeerClass::Known, net::PeerAdmission::Admit},
           {archive, PeerClass::Known, net::PeerAdmission::Admit},
           {pending, PeerClass::Known, net::PeerAdmission::Admit},
           {stranger, PeerClass::Stranger, net::PeerAdmission::RequestOnly},
       }) {
    EXPECT_EQ(classify_peer_key(*tables_, c.key), c.cls);
    EXPECT_EQ(policy.admission(c.key), c.admission);
  }
  // A replaced section forgets what it held; handed-out records stay valid.
  const auto held = peer_table_get(*tables_, device_key_of(me(), 0));
  ASSERT_TRUE(set_own_devices(*tables_, {}));
  ASSERT_TRUE(set_pending_peers(*tables_, {}));
  set_archive_node(*tables_, std::nullopt);
  EXPECT_EQ(classify_peer_key(*tables_, device_key_of(me(), 0)), PeerClass::Stranger);
  EXPECT_EQ(classify_peer_key(*tables_, archive), PeerClass::Stranger);
  EXPECT_EQ(held->device_id, me().id(0));
}

// The 32-byte-key map through its growth from empty: every key found with its latest value,
// others not, each entry visited once, and a moved-from map empty and usable again.
TEST(NodeMapTest, GrowsReplacesAndForgetsNothing) {
  NodeMap<int> map(node_key_hash_random().value());
  EXPECT_FALSE(map.contains(NodeKey{}));
  EXPECT_EQ(map.begin(), map.end());
  const auto key = [](int i, std::uint8_t tail) {
    NodeKey k{};
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    k[31] = tail;  // keys differing only here must stay apart
    return k;
  };
  constexpr int kKeys = 1'000;
  for (int i = 0; i < kKeys; ++i) map.insert_or_assign(key(i, 1), i);
  for (int i = 0; i < kKeys; i += 3) map.insert_or_assign(key(i, 1), -i);
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys));
  std::vector<int> seen;
  for (const auto& [k, v] : map) seen.push_back(k[0] | (k[1] << 8));
  std::ranges::sort(seen);
  std::vector<int> all(kKeys);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(seen, all);
  for (int i = 0; i < kKeys; ++i) {
    const int* v = map.find(key(i, 1));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i % 3 == 0 ? -i : i);
    EXPECT_FALSE(map.contains(key(i, 2)));
  }
  NodeMap<int> moved = std::move(map);
  EXPECT_EQ(moved.size(), static_cast<std::size_t>(kKeys));
  EXPECT_TRUE(map.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  EXPECT_FALSE(map.contains(key(1, 1)));
  map.insert_or_assign(key(1, 1), 7);
  EXPECT_EQ(*map.find(key(1, 1)), 7);
}

// Every replacement draws its maps' hash keys first: without a random source it answers Rng and
// the section keeps what it held.
TEST_F(PeerTablesTest, AFailedRandomSourceKeepsEverySection) {
  rebuild();
  const NodeKey pending{8};
  ASSERT_TRUE(set_own_devices(*tables_, {own_device(me(), 0)}));
  ASSERT_TRUE(set_pending_peers(*tables_, {{pending, "someone"}}));
  {
    crypto::FailingRandomSource failing;
    crypto::ScopedRandomSource scoped(failing);
    EXPECT_EQ(rebuild_peer_tables(*tables_, {}, {}).error(), crypto::CryptoError::Rng);
    EXPECT_EQ(set_own_devices(*tables_, {}).error(), crypto::CryptoError::Rng);
    EXPECT_EQ(set_pending_peers(*tables_, {}).error(), crypto::CryptoError::Rng);
  }
  EXPECT_EQ(contact_entries_all(*tables_).size(), 6u);
  EXPECT_EQ(peer_table_get(*tables_, device_key_of(gina(), 1))->address, gina().text);
  EXPECT_TRUE(is_own_device(*tables_, device_key_of(me(), 0)));
  EXPECT_EQ(pending_peer_address(*tables_, pending), "someone");
}

TEST(PeerReachTest, AdvertisedReachAndDialTargets) {
  net::PeerAddr own = net::peer_addr_new(NodeKey{1});
  for (std::uint16_t p = 1; p <= 17; ++p) {
    own.direct.emplace_back(boost::asio::ip::address_v4({127, 0, 0, 1}), p);
  }
  own = *net::peer_addr_with_relay(own, "https://relay.example/" + std::string(235, 'a'));
  ASSERT_EQ(own.relay_url->text.size(), 257u);
  const auto none = reach_record_of(own);
  EXPECT_TRUE(none.direct.empty());
  EXPECT_FALSE(none.relay);
  own.direct.pop_back();
  own = *net::peer_addr_with_relay(own, "https://relay.example/");
  const auto all = reach_record_of(own);
  EXPECT_EQ(all.direct.size(), 16u);
  EXPECT_EQ(all.relay, "https://relay.example/");
  EXPECT_FALSE(all.address_hint);

  PeerReach reach = all;
  const auto target = dial_target_for(NodeKey{2}, reach);
  EXPECT_EQ(target.peer_key, NodeKey{2});
  EXPECT_EQ(target.direct, own.direct);
  EXPECT_EQ(net::peer_addr_relay_text(target), "https://relay.example/");
  reach.relay = "not a relay url";
  const auto refused = dial_target_for(NodeKey{2}, reach);
  EXPECT_EQ(refused.direct, own.direct);
  EXPECT_FALSE(refused.relay_url);

  PeerReach hinted = all;
  hinted.address_hint = proto::IpAddr::v4({10, 0, 0, 1});
  EXPECT_TRUE(same_reach(all, hinted));
  EXPECT_FALSE(same_reach_and_hint(all, hinted));
  hinted.direct.pop_back();
  EXPECT_FALSE(same_reach(all, hinted));
}

// Lookups on eight threads while the directory is rebuilt a thousand times: every answer is the
// old or the new table's, and records handed out stay readable.
TEST_F(PeerTablesTest, LookupsDuringRebuildsSeeOldOrNewTables) {
  ContactKeyBook small;
  ContactLists lists;
  for (std::size_t i = 0; i < 2; ++i) {
    small.emplace(acct(i).handle, book_.at(acct(i).handle));
    lists.contacts.emplace(acct(i).text, lists_.contacts.at(acct(i).text));
  }
  ContactLists without_carol = lists;
  without_carol.contacts.erase(carol().text);
  ASSERT_TRUE(rebuild_peer_tables(*tables_, small, lists));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      std::vector<SharedPeerDevice> kept;
      while (!stop.load(std::memory_order_relaxed)) {
        auto d = peer_table_get(*tables_, device_key_of(bob(), 0));
        if (d == nullptr || d->address != bob().text) bad.fetch_add(1);
        auto c = peer_table_get(*tables_, device_key_of(carol(), 1));
        if (c != nullptr && c->device_id != carol().id(1)) bad.fetch_add(1);
        if (classify_peer_key(*tables_, device_key_of(bob(), 1)) != PeerClass::Known)
          bad.fetch_add(1);
        if (kept.size() < 64) kept.push_back(std::move(d));
        std::this_thread::yield();
      }
      for (const auto& d : kept) {
        if (d->device_id != bob().id(0)) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(rebuild_peer_tables(*tables_, small, i % 2 == 0 ? without_carol : lists));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0u);
}

// The session keys are built once per record, the same for every reader at once; a copy builds
// its own, so a copy given another bundle does not answer the original's keys.
TEST_F(PeerTablesTest, SessionKeysAreBuiltOnceAndACopyBuildsItsOwn) {
  auto device = std::make_shared<PeerDevice>(*own_device(bob(), 0));
  device->user_digest = bob().digest;
  device->prekey = bob().bundle(0);
  const SharedPeerDevice shared = device;
  std::vector<std::optional<PeerDeviceKeys>> seen(8);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    readers.emplace_back([&, t] { seen[t] = peer_device_keys_of(*shared); });
  }
  for (auto& r : readers) r.join();
  const proto::PreKeyBundle& bundle = *shared->prekey;
  for (const auto& keys : seen) {
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->signed_prekey, bundle.signed_prekey);
    EXPECT_EQ(keys->signed_prekey_id, bundle.signed_prekey_id);
    EXPECT_EQ(keys->prekeys_fingerprint, bob().digest);
  }
  // A bundle of another device is not this one's: the copy keeps no pre-key,
  // while the original still answers its own.
  PeerDevice copy = *shared;
  copy.prekey = bob().bundle(1);
  const auto copied = peer_device_keys_of(copy);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->signed_prekey, bundle.signed_prekey);
  EXPECT_EQ(copied->signed_prekey_id, 0u);
  EXPECT_EQ(peer_device_keys_of(*shared)->signed_prekey, bundle.signed_prekey);
  // An assigned record starts over too.
  copy = *shared;
  EXPECT_EQ(peer_device_keys_of(copy)->signed_prekey, bundle.signed_prekey);
}

TEST(SyncEntriesTest, OnlyTheThreeNamespacesAreListed) {
  sync::SyncState state;
  const sync::SyncSigner signer = [](const sync::UnsignedOp& op) -> sync::SyncResult<sync::SyncOp> {
    return sync::SyncOp{op, {}};
  };
  const std::vector<std::uint8_t> v{1};
  for (const char* key : {"account/name", "accounts/x", "theme/mode", "app/a", "contacts/x"}) {
    ASSERT_TRUE(sync::sync_set_named(state, "", key, v, 100, signer));
  }
  const auto keys_of = [](const SyncEntryList& l) {
    std::vector<std::string> out;
    for (const auto& [k, value] : l) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys_of(sync_entries_all(state)).size(), 5u);
  EXPECT_EQ(keys_of(*sync_entries_in(state, "account/")), std::vector<std::string>{"account/name"});
  EXPECT_EQ(keys_of(*sync_entries_in(state, "app/")), std::vector<std::string>{"app/a"});
  for (const char* refused : {"account", "accounts/", "contacts/", "", "theme/mode"}) {
    EXPECT_FALSE(sync_entries_in(state, refused)) << refused;
  }
}

}  // namespace
}  // namespace vantrel::mail
