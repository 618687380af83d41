// Seeds of the sync targets: ops of every change kind signed by a fixed identity, stored as op
// rows and sent in messages, and the meta row and version vectors they advance.
#include "corpora.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/sync/sync_msg.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::fuzz_seeds {
namespace {

constexpr std::uint64_t kTime = 1'700'000'000'000;

template <class Encoded>
Bytes plain(const Encoded& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// One signed op per kind of change, each with its default record, counted up from 0.
template <std::size_t I = 0>
void each_change(std::vector<sync::SyncOpRef>& out, const crypto::IdentityKey& key) {
  if constexpr (I < std::variant_size_v<sync::SyncChange>) {
    const auto replica = crypto::device_id_of_key(key.public_key());
    const sync::SyncChange change(std::in_place_index<I>);
    auto op = value_or_exit(sync::sign_sync_op(sync::sync_op_new(replica, kTime, I, change), key),
                            "sync op");
    out.push_back(std::make_shared<const sync::SyncOp>(std::move(op)));
    each_change<I + 1>(out, key);
  }
}

}  // namespace

void sync_seeds(Corpora& c) {
  const crypto::IdentityKey key = testing::fixed_identity(0x11);
  std::vector<sync::SyncOpRef> ops;
  each_change(ops, key);
  const sync::VectorEntry entry{crypto::device_id_of_key(key.public_key()), kTime,
                                static_cast<std::uint32_t>(ops.size() - 1)};
  const auto entries = value_or_exit(sync::VectorList::from({entry}), "vector");

  const std::string rows = "fuzz-sync-rows";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    c.add(rows, "op-" + std::to_string(i),
          plain(value_or_exit(sync::encode_sync_op(*ops[i]), "op row")));
  }
  c.add(rows, "meta-empty", plain(value_or_exit(sync::encode_sync_meta({}), "meta")));
  const sync::SyncMeta meta{kTime, 13, entries, kTime - 86'400'000};
  c.add(rows, "meta", plain(value_or_exit(sync::encode_sync_meta(meta), "meta")));

  const std::string msgs = "fuzz-sync-msg";
  auto add_msg = [&](const std::string& name, const sync::SyncMsg& m) {
    c.add(msgs, name, plain(value_or_exit(sync::sync_msg_encode(m), "sync message")));
  };
  add_msg("vector", sync::msg::Vector{entries});
  auto first = value_or_exit(
      proto::BoundedList<sync::SyncOpRef, sync::kMessageOpsMax>::from({ops[0], ops[1], ops[7]}),
      "ops");
  add_msg("ops", sync::msg::Ops{std::move(first), true});
  add_msg("ops-empty", sync::msg::Ops{{}, false});
  sync::msg::FetchItem fetch;
  fetch.item_id.fill(0xAB);
  add_msg("fetch-item", fetch);
  add_msg("item-unavailable", sync::msg::ItemUnavailable{fetch.item_id});
}

}  // namespace vantrel::fuzz_seeds
