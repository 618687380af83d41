// Three devices of one account, each on its own store, keep in step through the message
// functions alone: batches cut by size, flushes that fail, restarts that lose what was not
// flushed. After full pairwise exchanges all three hold the same entries, tombstones and log.

#include <gtest/gtest.h>

#include <random>

#include "sync_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::sync {
namespace {

using namespace testing;
namespace st = store::testing;

constexpr std::uint64_t kStart = 1'700'000'000;

// One device with its own key, directory and store. The initialisers run in member order, so key
// must stay declared before id, which is computed from it, and both dir and master must be set
// before restart opens the store in the constructor body.
struct Device {
  explicit Device(std::uint8_t fill)
      : key(vantrel::testing::fixed_identity(fill)),
        id(crypto::device_id_of_key(key.public_key())),
        dir(st::make_temp_dir()) {
    restart();
  }
  ~Device() {
    // The store is closed before its directory is removed. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Closes the old store before opening the same directory again, then replaces the state with
  // what the store holds, so unflushed work is gone. A failed ASSERT returns from this function
  // alone, and callers have to check for it.
  void restart() {
    store.reset();
    auto s = store::open_store(dir, master.view());
    ASSERT_TRUE(s.has_value());
    store.emplace(std::move(*s));
    auto loaded = sync_state_load(*store, id);
    ASSERT_TRUE(loaded.has_value());
    state = std::move(*loaded);
  }
  SyncResult<void> flush() { return sync_state_flush(*store, state); }
  // The triggers make inserts and updates of rows fail, while deletes still pass. Being TEMP, they
  // belong to the connection: a restart drops them, and switching them off after one would fail
  // because there is nothing left to drop.
  void fail_next_flushes(bool on) {
    ASSERT_TRUE(store::execute_statement(
                    store->connection,
                    on ? "CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON main.sealed_row "
                         "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
                         "CREATE TEMP TRIGGER fail_update BEFORE UPDATE ON main.sealed_row "
                         "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
                       : "DROP TRIGGER fail_insert; DROP TRIGGER fail_update;")
                    .has_value());
  }

  crypto::IdentityKey key;
  DeviceId id;
  std::filesystem::path dir;
  crypto::Key32 master = st::key_of(0x42);
  std::optional<store::Store> store;
  SyncState state;
};

class SyncExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held by pointer, so a Device never has to be moved and references to it stay valid while the
    // vector grows.
    for (std::uint8_t f : {0x61, 0x62, 0x63}) devices_.push_back(std::make_unique<Device>(f));
    for (const auto& d : devices_) keys_[d->id] = d->key.public_key();
  }
  const proto::HybridPublicKey* key_of(const DeviceId& id) const {
    auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : &it->second;
  }

  // `to` sends its vector; `from` answers with the messages of what `to` lacks; `to` merges each
  // message and flushes after it.
  void send(Device& from, Device& to) {
    // The vector passes through its encoded form as well, so the exchange depends on nothing but
    // bytes.
    auto vec_bytes = sync_msg_encode(msg::Vector{sync_vector_list(to.state.vector)});
    ASSERT_TRUE(vec_bytes.has_value());
    auto vec = sync_msg_decode(*vec_bytes);
    ASSERT_TRUE(vec.has_value());
    const VersionVector peer = sync_vector_from_list(std::get<msg::Vector>(*vec).entries);
    auto chunks = sync_msg_chunks(sync_ops_missing(from.state, peer));
    ASSERT_TRUE(chunks.has_value());
    for (const SyncMsg& m : *chunks) {
      over_the_wire({m}, [&](const SyncOpRef& op) {
        // The key is looked up by the op's author, not by the sender: an op made on the third
        // device can arrive through `from`. The ASSERT leaves the lambda only, not send.
        auto r = sync_merge_remote(to.state, op, key_of(op->replica()), now_);
        ASSERT_TRUE(r.has_value()) << describe(r.error());
      });
      (void)to.flush();  // may fail on purpose; the work stays pending
    }
  }

  void local_change(Device& d, std::mt19937& rng) {
    const SyncSigner signer = signer_of(d.key);
    const std::uint8_t map = static_cast<std::uint8_t>(1 + rng() % 4);
    SyncResult<std::optional<SyncOpRef>> r;
    switch (rng() % 5) {
      case 0:
        r = sync_apply_local(d.state, removed(map), now_, signer);
        break;
      case 1:
        r = sync_apply_local(d.state, flag(map, rng() % 2 == 0), now_, signer);
        break;
      case 2: {
        // Large values, so the batches are cut by size.
        const Bytes v(200'000 + rng() % 200'000, static_cast<std::uint8_t>(rng()));
        // The value has 200,000 to 399,999 bytes, so a message limit of 983,040 bytes has room for
        // at least two such ops and at most four.
        r = sync_set_by_id(d.state, id_of(map), ByteView(v), now_, signer);
        break;
      }
      default: {
        const std::string names[] = {"k0", "k1", "k2"};
        const std::string value = std::to_string(rng());
        r = sync_set_named(d.state, "app/", names[rng() % 3], proto::as_bytes(value), now_, signer);
      }
    }
    // Checks the outer result only. The inner optional may be empty without an error, for example
    // when the map is already deleted.
    ASSERT_TRUE(r.has_value()) << describe(r.error());
  }

  std::vector<std::unique_ptr<Device>> devices_;
  std::map<DeviceId, proto::HybridPublicKey> keys_;
  std::uint64_t now_ = kStart;
};

TEST_F(SyncExchange, ThreeDevicesConvergeThroughMessagesAlone) {
  std::mt19937 rng(36);
  for (int round = 0; round < 60; ++round) {
    // Advances by 0 to 2 seconds, so changes on different devices can fall into the same second.
    now_ += rng() % 3;
    Device& d = *devices_[rng() % 3];
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        local_change(d, rng);
        (void)d.flush();
        break;
      case 3:
        local_change(d, rng);
        break;  // left unflushed
      case 4:
        d.restart();
        break;  // loses what was not flushed
      case 5: {
        d.fail_next_flushes(true);
        local_change(d, rng);
        // Read before the flush, because the local change may have recorded nothing. Work left
        // from earlier rounds counts too, so the flush has to fail exactly when something is
        // waiting and succeed otherwise.
        const bool pending =
            !d.state.pending_put.empty() || !d.state.pending_delete.empty() || d.state.dirty;
        EXPECT_NE(d.flush().has_value(), pending);
        // Picks a sender other than d. While the triggers are on, d merges in memory, its flushes
        // fail, and the received ops must survive as pending work.
        send(*devices_[(&d == devices_[0].get()) ? 1 : 0], d);
        d.fail_next_flushes(false);
        break;
      }
      default:
        send(*devices_[rng() % 3], d);
        break;
    }
    // A fatal failure inside a helper ends that helper but not this loop.
    if (HasFatalFailure()) return;
  }
  // A device holds back its own ops until its store has them, so unflushed changes would be left
  // out of the exchanges below.
  for (auto& d : devices_) ASSERT_TRUE(d->flush().has_value());
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& a : devices_) {
      for (auto& b : devices_) {
        if (a != b) send(*a, *b);
      }
    }
  }
  // Reloading makes the comparison one of stored data: an op that was merged but not written would
  // be missing here.
  for (auto& d : devices_) d->restart();

  const SyncState& first = devices_[0]->state;
  EXPECT_FALSE(first.ops.empty());
  for (std::size_t i = 1; i < devices_.size(); ++i) {
    const SyncState& other = devices_[i]->state;
    EXPECT_EQ(other.entries, first.entries) << "device " << i;
    EXPECT_EQ(other.tombstones, first.tombstones) << "device " << i;
    // Must be fatal: the loop below checks only the end of the first log and would run past a
    // shorter second one.
    ASSERT_EQ(other.ops.size(), first.ops.size()) << "device " << i;
    for (auto x = first.ops.begin(), y = other.ops.begin(); x != first.ops.end(); ++x, ++y) {
      EXPECT_EQ(*x->second.op, *y->second.op);
    }
  }
}

TEST_F(SyncExchange, AChangeLostInARestartIsNeverSeenByPeers) {
  Device& a = *devices_[0];
  Device& b = *devices_[1];
  const SyncSigner signer = signer_of(a.key);
  ASSERT_TRUE(
      sync_set_named(a.state, "app/", "k", proto::as_bytes("before"), now_, signer).has_value());
  ASSERT_TRUE(a.flush().has_value());
  a.fail_next_flushes(true);
  ASSERT_TRUE(
      sync_set_named(a.state, "app/", "k", proto::as_bytes("lost"), now_, signer)->has_value());
  EXPECT_FALSE(a.flush().has_value());
  // The unflushed change must be held back here. If b took it, the later change with the same
  // stamp would look like a duplicate to b, and the two devices would keep different values for
  // good.
  send(a, b);
  // Reopening the store also removes the failure triggers, which is why they are not switched off
  // by hand.
  a.restart();  // "lost" never reached a's store
  // The same second again: the new change gets the stamp the lost one had.
  ASSERT_TRUE(
      sync_set_named(a.state, "app/", "k", proto::as_bytes("kept"), now_, signer)->has_value());
  ASSERT_TRUE(a.flush().has_value());
  send(a, b);
  const auto values = sync_named_values(b.state, "app/");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].second, value_of("kept"));
  EXPECT_EQ(b.state.entries, a.state.entries);
}

}  // namespace
}  // namespace vantrel::sync
