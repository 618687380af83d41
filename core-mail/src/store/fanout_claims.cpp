/*
 * Encodes and lists fan-out claims kept as path entries in the sync log. A key joins a prefix, a
 * message id in hex and an index, and its value is an encoded ReachRecord that names the same
 * message. list_fanout_claims walks that run of keys, follows each entry's op_id to the logged
 * value and gathers the decoded records into one FanoutClaim per message. Entries that don't parse
 * or match are passed over, so one bad entry doesn't hide the others. handover_scan_job runs the
 * listing as a store job.
 */
#include "vantrel/mail/store/fanout_claims.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <utility>
#include <variant>

#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

// Digits only after an optional '+', at least one, within u32.
bool fanout_index_text(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // The range check below runs after every digit, so n is at most 4294967295 before this step
    // and the 64-bit product can't wrap, however long the text is.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFF'FFFFull) return false;
  }
  return true;
}

}  // namespace

// Rejects a record that lists a device twice. It sorts a copy, so equal ids become neighbours
// while devices keeps its own order; an empty list passes.
proto::WireResult ReachRecord::validate_wire() const {
  std::vector<proto::DeviceId> sorted = devices.items();
  const auto less = [](const proto::DeviceId& a, const proto::DeviceId& b) {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  };
  std::sort(sorted.begin(), sorted.end(), less);
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return proto::wire_fail(proto::WireErrorKind::Custom);
  }
  return {};
}

std::optional<Id16> parse_hex_id(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  std::array<char, 32> lower{};
  // Upper-case digits are folded first, so "AB" and "ab" give the same id. Other characters go on
  // unchanged to id16_from_hex.
  std::transform(text.begin(), text.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return proto::id16_from_hex(std::string_view(lower.data(), lower.size()));
}

std::string fanout_key(const Id16& message_id, std::uint32_t index) {
  std::string key(kFanoutPrefix);
  key.append(proto::id16_to_hex(message_id));
  key.push_back('/');
  key.append(std::to_string(index));
  return key;
}

std::optional<Id16> parse_fanout_key(std::string_view key) noexcept {
  if (!key.starts_with(kFanoutPrefix)) return std::nullopt;
  key.remove_prefix(kFanoutPrefix.size());
  // 34 is the least length: 32 hex digits, the slash and one index character. The index is checked
  // but not returned, and forms that fanout_key doesn't write, such as "+7" or "007", pass too.
  if (key.size() < 34 || key[32] != '/') return std::nullopt;
  if (!fanout_index_text(key.substr(33))) return std::nullopt;
  return parse_hex_id(key.substr(0, 32));
}

std::expected<proto::Bytes, proto::ProtoError> encode_reach_record(const ReachRecord& record) {
  if (!record.validate_wire()) {
    return std::unexpected(proto::ProtoError::wire_error(proto::WireErrorKind::Custom));
  }
  return proto::encode_versioned(record);
}

std::optional<ReachRecord> decode_reach_record(proto::ByteView bytes) {
  auto r = proto::decode_versioned<ReachRecord>(bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<FanoutClaim> list_fanout_claims(const MailState& state) {
  std::vector<FanoutClaim> out;
  if (!state.sync) return out;
  const sync::SyncState& log = *state.sync;
  std::map<Id16, FanoutClaim> groups;
  // Path keys sort by their text, so the fan-out keys are one run of the map.
  auto prefix = sync::SyncText::copy(kFanoutPrefix);
  if (!prefix) return out;
  for (auto it = log.entries.lower_bound(sync::SyncKey(sync::key::PathValue{std::move(*prefix)}));
       it != log.entries.end(); ++it) {
    const auto* path = std::get_if<sync::key::PathValue>(&it->first);
    if (path == nullptr || !path->text.view().starts_with(kFanoutPrefix)) break;
    const auto id = parse_fanout_key(path->text.view());
    if (!id) continue;
    if (sync::sync_map_deleted(log, *id) || state.outbox.contains(*id)) continue;
    const auto logged = log.ops.find(it->second.op_id);
    if (logged == log.ops.end() || !logged->second.op) continue;
    const auto* value = std::get_if<sync::change::PathValue>(&logged->second.op->change());
    if (value == nullptr || !value->value) continue;
    auto record = decode_reach_record(value->value->view());
    // The key chooses the group, so a record that names another message must not be filed under
    // it.
    if (!record || record->message_id != *id) continue;
    auto [group, fresh] = groups.try_emplace(*id);
    FanoutClaim& claim = group->second;
    if (fresh) claim.item = *id;
    // Device and time come from the newest entry: times 5, 9, 7 leave the entry at 9. On equal
    // times the entry met first stays.
    if (fresh || it->second.time > claim.time) {
      claim.device = it->second.replica;
      claim.time = it->second.time;
    }
    // Records gather in key order, which is text order, so index 10 comes before index 2.
    claim.claims.push_back(std::move(*record));
  }
  out.reserve(groups.size());
  for (auto& [id, claim] : groups) out.push_back(std::move(claim));
  return out;
}

rt::awaitable<StoreJobResult<std::vector<FanoutClaim>>> handover_scan_job(StoreJobContext ctx) {
  auto body = [](MailState& state, store::Store&,
                 const StoreJobEnv&) -> std::expected<std::vector<FanoutClaim>, DeliveryError> {
    return list_fanout_claims(state);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::mail
