/*
 * Plays the policy service in memory behind a test HTTP server. handle() takes the mutex, lets
 * injected faults answer or rewrite the request, and passes it to route(). There the path gives an
 * organisation and a resource: administrator calls are checked by the signed statement in their
 * body, member calls by a signed header and an access value. Tests fill and read the same state
 * through the other methods, under the same mutex. A bundle fetch can wait on published_, which
 * releases the mutex meanwhile.
 */
#include "vantrel/testing/policy_double.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/directory/signed_request.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::testing {
namespace {

constexpr std::string_view kPrefix = "/v1/policy/";
// The length of a 32-byte digest in unpadded base32: 256 bits at 5 bits a character need 52.
constexpr std::size_t kSegmentLen = 52;

// A record that cannot be encoded becomes an empty body, not an error.
ByteString versioned(const auto& record) {
  auto bytes = proto::encode_versioned(record);
  return bytes ? *bytes : ByteString{};
}

TestReply ok(const auto& record) { return TestReply::with_body(200, versioned(record)); }

// The whole value must be a decimal number that fits: `12` gives 12, while an empty value, `12x`,
// `-1` or one too large gives nothing, just like a missing parameter.
std::optional<std::uint64_t> query_number(std::string_view target, std::string_view name) {
  const auto text = query_value(target, name);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc{} || p != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

TestReply policy_error_reply(unsigned status, std::uint32_t code) {
  return TestReply::with_body(status, versioned(proto::PolicyErrorReply{code}));
}

namespace {

// The access hash a publication's statement binds.
std::optional<proto::Digest32> statement_access_hash(const proto::PolicyAdminAction& action) {
  // Rotation and receipt-list statements give nothing here. learn_access_hash() looks at a
  // rotation's hash separately.
  if (const auto* a = std::get_if<proto::PublishBundle>(&action)) return a->access_hash;
  if (const auto* a = std::get_if<proto::PublishAnchor>(&action)) return a->access_hash;
  if (const auto* a = std::get_if<proto::PublishDirectory>(&action)) return a->access_hash;
  return std::nullopt;
}

}  // namespace

PolicyDouble::PolicyDouble(Options options)
    : clock_(std::make_shared<proto::ManualClock>(options.start_unix_secs * 1000)),
      check_statements_(options.check_statements),
      learn_access_(options.learn_access) {
  // Created last, because its handler uses the other members and can be called as soon as the
  // server listens.
  server_ = std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); },
                                             options.tls);
}

PolicyDouble::~PolicyDouble() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex and announced before the server stops. A fetch held in route() then
    // wakes at once and does not sit out its wait.
    stopping_ = true;
  }
  published_.notify_all();
  server_->stop();
}

void PolicyDouble::check_statements() {
  std::lock_guard lock(mutex_);
  check_statements_ = true;
}

void PolicyDouble::add_org(const proto::Digest32& org, const PolicyAccess& access) {
  std::lock_guard lock(mutex_);
  // Creates the organisation or replaces its access value; whatever else is held for it stays.
  orgs_[proto::base32_lower32(org)].access = access;
}

void PolicyDouble::add_rotated_access(const proto::Digest32& org, const PolicyAccess& access) {
  std::lock_guard lock(mutex_);
  // Adds a value that is accepted alongside the main one, so several can be valid at once.
  orgs_[proto::base32_lower32(org)].rotated_access.push_back(access);
}

void PolicyDouble::publish_bundle(const proto::Digest32& org, std::uint64_t version,
                                  proto::Bytes sealed) {
  {
    std::lock_guard lock(mutex_);
    auto& o = orgs_[proto::base32_lower32(org)];
    // Stores the bundle without any statement, and leaves bundle_access_hash as it was.
    o.bundle_version = version;
    o.bundle = std::move(sealed);
  }
  // Notified after the mutex is released, so a woken fetch can take it straight away.
  published_.notify_all();
}

void PolicyDouble::publish_anchor(const proto::Digest32& org, proto::Bytes sealed) {
  proto::PolicyPublication record;
  // value() throws if the record is longer than kPublishedRecordMax; this happens before the lock
  // is taken and before anything changes.
  record.published = proto::BoundedBytes<proto::kPublishedRecordMax>::copy(sealed).value();
  std::lock_guard lock(mutex_);
  publications_[proto::policy_anchor_path(org)] = std::move(record);
}

void PolicyDouble::set_fault(const std::string& path, TestReply reply) {
  // Faults are looked up before routing, so they take effect without any signature or access
  // check.
  std::lock_guard lock(mutex_);
  faults_.set_fault(path, std::move(reply));
}
void PolicyDouble::set_redirects(const std::string& path, unsigned hops) {
  std::lock_guard lock(mutex_);
  faults_.set_redirects(path, hops);
}
void PolicyDouble::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<proto::PolicyPublication> PolicyDouble::publication(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = publications_.find(path);
  if (it == publications_.end()) return std::nullopt;
  // Returned as a copy, since the stored record may be replaced as soon as the mutex is released.
  return it->second;
}
std::size_t PolicyDouble::rotation_slot_count(const proto::Digest32& org) const {
  std::lock_guard lock(mutex_);
  auto it = orgs_.find(proto::base32_lower32(org));
  // Counts the slots gathered over all chunks of the current rotation, whereas rotation() returns
  // the record of the latest chunk.
  return it == orgs_.end() ? 0 : it->second.rotation_slots.size();
}
std::optional<proto::RotationPublication> PolicyDouble::rotation(const proto::Digest32& org) const {
  std::lock_guard lock(mutex_);
  auto it = orgs_.find(proto::base32_lower32(org));
  if (it == orgs_.end()) return std::nullopt;
  return it->second.rotation;
}
std::vector<proto::PolicyReceiptEntry> PolicyDouble::receipts(const proto::Digest32& org) const {
  std::lock_guard lock(mutex_);
  auto it = orgs_.find(proto::base32_lower32(org));
  if (it == orgs_.end()) return {};
  return it->second.receipts;
}
void PolicyDouble::set_admin_keys(const proto::Digest32& org,
                                  std::vector<proto::HybridPublicKey> keys) {
  std::lock_guard lock(mutex_);
  // Until this is called any administrator key with a valid signature is accepted. An empty list,
  // once set, accepts none.
  orgs_[proto::base32_lower32(org)].admin_keys = std::move(keys);
}
std::vector<std::string> PolicyDouble::published_paths() const {
  std::lock_guard lock(mutex_);
  return published_paths_;
}
std::string PolicyDouble::last_refusal() const {
  std::lock_guard lock(mutex_);
  return last_refusal_;
}
std::size_t PolicyDouble::held_fetches() const {
  std::lock_guard lock(mutex_);
  // Lets a test see that a fetch is really waiting before it publishes.
  return held_fetches_;
}
std::uint64_t PolicyDouble::verified_signatures() const {
  std::lock_guard lock(mutex_);
  return verified_signatures_;
}

std::string PolicyDouble::statement_refusal(const std::string& segment,
                                            const proto::SignedAdminStatement& authority,
                                            proto::ByteView body,
                                            const std::vector<proto::DeviceSlot>* slots) const {
  // An empty string means accepted, which is also the answer while checking is off. The caller
  // must hold the mutex, as this reads orgs_.
  if (!check_statements_) return {};
  if (!crypto::verify_policy_admin_statement(authority)) return "statement does not verify";
  auto it = orgs_.find(segment);
  if (it == orgs_.end()) return "organisation unknown";
  if (const auto& admins = it->second.admin_keys;
      admins && std::find(admins->begin(), admins->end(), authority.admin_key) == admins->end())
    return "statement not signed by an administrator of the organisation";
  const proto::Digest32 access_hash = crypto::blake3_hash(it->second.access);
  const proto::Digest32 body_digest = crypto::blake3_hash(body);
  // A statement must name both the exact body and the organisation's registered access value, so
  // it cannot be reused with other content.
  auto binds = [&](const proto::Digest32& digest, const proto::Digest32& access) {
    return digest == body_digest && access == access_hash;
  };
  const auto& action = authority.statement.action;
  if (const auto* a = std::get_if<proto::PublishBundle>(&action))
    return binds(a->bundle_digest, a->access_hash) ? "" : "statement does not bind the bundle";
  if (const auto* a = std::get_if<proto::PublishAnchor>(&action))
    return binds(a->record_digest, a->access_hash) ? "" : "statement does not bind the anchor";
  if (const auto* a = std::get_if<proto::PublishDirectory>(&action))
    return binds(a->record_digest, a->access_hash) ? "" : "statement does not bind the directory";
  if (const auto* a = std::get_if<proto::PublishRotation>(&action)) {
    // A rotation also binds the device slots sent in the same request, which lie outside the body
    // digest. Without slots it is refused.
    if (!slots || !binds(a->record_digest, a->access_hash) ||
        a->slots_digest != crypto::rekey_slots_digest(*slots))
      return "statement does not bind the rotation";
    return {};
  }
  return {};  // the receipt-list read binds no body
}

void PolicyDouble::learn_access_hash(const std::string& segment,
                                     const proto::PolicyAdminAction& action) {
  // Called with the mutex held, after the statement was accepted. A hash that is not learned does
  // not refuse the publication; it only means that members presenting that access value are not
  // let in through it.
  const auto hash = statement_access_hash(action);
  if (!hash) return;
  auto it = orgs_.find(segment);
  if (it == orgs_.end()) {
    orgs_[segment].learned_access_hashes.push_back(*hash);
    return;
  }
  // A registered organisation learns nothing; a learned one takes a further hash only after a
  // rotation published under a hash it knows, once per rotation.
  Org& o = it->second;
  auto& hashes = o.learned_access_hashes;
  if (hashes.empty() || std::ranges::find(hashes, *hash) != hashes.end() || !o.rotation) return;
  // Say hash A is known, learned_epoch is below 5 and a rotation of version 5 was published under
  // A. A publication under B then adds B and sets learned_epoch to 5, so a third hash has to wait
  // for a rotation with a higher version.
  const auto& rotation = std::get<proto::PublishRotation>(o.rotation->authority.statement.action);
  if (rotation.version <= o.learned_epoch ||
      std::ranges::find(hashes, rotation.access_hash) == hashes.end())
    return;
  hashes.push_back(*hash);
  o.learned_epoch = rotation.version;
}

// Looks up without creating, unlike orgs_[segment], so that reading about an unknown organisation
// does not register it.
PolicyDouble::Org* PolicyDouble::org_of(const std::string& segment) {
  auto it = orgs_.find(segment);
  return it == orgs_.end() ? nullptr : &it->second;
}

TestReply PolicyDouble::handle(const TestRequest& request) {
  // A unique_lock and not a lock_guard, because route() hands it to a condition variable that must
  // unlock it while waiting.
  std::unique_lock lock(mutex_);
  auto target = faults_.intercept(request.target);
  // Interception yields either a finished reply or the target to route. Member signatures are
  // later checked against that routed target.
  if (auto* reply = std::get_if<TestReply>(&target)) return *reply;
  TestRequest routed = request;
  routed.target = std::get<std::string>(target);
  return route(lock, routed);
}

TestReply PolicyDouble::route(std::unique_lock<std::mutex>& lock, const TestRequest& r) {
  // The reply carries only status and code; the readable reason is kept for last_refusal().
  auto refuse = [&](unsigned status, std::uint32_t code, std::string why) {
    last_refusal_ = std::move(why);
    return policy_error_reply(status, code);
  };
  const std::string path(path_of(r.target));
  // The length test comes before the cuts below, so the segment is always full length. What
  // follows it is empty for the bundle itself, or something like `/anchor`.
  if (!path.starts_with(kPrefix) || path.size() < kPrefix.size() + kSegmentLen)
    return refuse(404, 2, "not a policy path");
  const std::string segment = path.substr(kPrefix.size(), kSegmentLen);
  const std::string rest = path.substr(kPrefix.size() + kSegmentLen);

  // Administrator calls: the body carries the statement naming the organisation.
  auto statement_org_matches = [&](const proto::SignedAdminStatement& authority) {
    // Ties the statement to the path, so a statement for one organisation cannot act on another.
    // This holds even when statement checking is off.
    return proto::base32_lower32(authority.statement.org_id) == segment;
  };
  if (r.method == "PUT" && rest == "/rekey") {
    auto record = proto::decode_versioned<proto::RotationPublication>(r.body);
    if (!record || !statement_org_matches(record->authority))
      return refuse(400, 1, "rotation publication");
    if (auto why = statement_refusal(segment, record->authority, record->rotation.view(),
                                     &record->slots.items());
        !why.empty())
      return refuse(401, 4, why);
    // Slots are kept per device: a further chunk of the same rotation adds its slots (one sent
    // again replaces its earlier copy); another rotation starts afresh.
    auto& o = orgs_[segment];
    // The rotation's own content tells whether this is a further chunk, so it must be compared
    // before the stored record is replaced below.
    if (!o.rotation || o.rotation->rotation != record->rotation) o.rotation_slots.clear();
    // Copied out before the record is moved away on the next line.
    for (const auto& slot : record->slots) o.rotation_slots[slot.device_id] = slot.slot.bytes();
    o.rotation = std::move(*record);
    published_paths_.push_back(path);
    return TestReply::with_body(200, {});
  }
  if (r.method == "PUT" && (rest.empty() || rest == "/anchor" || rest == "/directory")) {
    auto record = proto::decode_versioned<proto::PolicyPublication>(r.body);
    if (!record || !statement_org_matches(record->authority)) return refuse(400, 1, "publication");
    if (auto why = statement_refusal(segment, record->authority, record->published.view(), nullptr);
        !why.empty())
      return refuse(401, 4, why);
    // Done only after the statement was accepted, so a refused publication teaches nothing.
    if (learn_access_) learn_access_hash(segment, record->authority.statement.action);
    if (rest.empty()) {
      const auto* action = std::get_if<proto::PublishBundle>(&record->authority.statement.action);
      if (!action) return refuse(400, 1, "bundle publication without a bundle statement");
      auto& o = orgs_[segment];
      // Version and access hash come from the signed statement, not from the sealed bytes, which
      // the double does not open.
      o.bundle_version = action->version;
      o.bundle = record->published.bytes();
      o.bundle_access_hash = action->access_hash;
      // A waiting fetch wakes here but goes on only once this request releases the mutex, so it
      // sees the complete update.
      published_.notify_all();
    }
    // Moved last, because `action` points into the record and the bundle is copied from it.
    publications_[path] = std::move(*record);
    published_paths_.push_back(path);
    return TestReply::with_body(200, {});
  }
  if (r.method == "POST" && rest == "/receipts/list") {
    auto query = proto::decode_versioned<proto::ReceiptsListRequest>(r.body);
    if (!query || !statement_org_matches(*query) ||
        !std::holds_alternative<proto::ComplianceRead>(query->statement.action)) {
      return refuse(400, 1, "receipt list query");
    }
    // This statement covers no body, so an empty one is passed; signature, organisation and
    // administrator are still checked.
    if (auto why = statement_refusal(segment, *query, {}, nullptr); !why.empty())
      return refuse(401, 4, why);
    // The service answers what it holds of each device: its latest receipt (the double keeps
    // every post for the tests to count).
    std::vector<proto::PolicyReceiptEntry> latest;
    if (const Org* o = org_of(segment)) {
      std::set<proto::DeviceId> listed;
      // Goes from newest to oldest, and the set lets through only the first receipt seen of each
      // device. Posts A1, B1, A2 give A2, B1, and the reversal below restores posting order: B1,
      // A2.
      for (auto it = o->receipts.rbegin(); it != o->receipts.rend(); ++it) {
        if (listed.insert(it->device_id).second) latest.push_back(*it);
      }
      std::reverse(latest.begin(), latest.end());
    }
    proto::PolicyReceiptList list;
    auto bounded = decltype(list.entries)::from(std::move(latest));
    if (!bounded) return refuse(500, 0, "more reporting devices than a listing holds");
    list.entries = std::move(*bounded);
    return ok(list);
  }

  // Member calls: signed by the key in the device-key header, with the organisation's access.
  const auto authorization = r.header("Authorization");
  if (!authorization) return refuse(401, 4, "no Authorization header");
  auto header = parse_signed_header(*authorization);
  if (!header) return refuse(401, 4, "Authorization header malformed");
  const std::uint64_t now = clock_->now_unix_secs();
  // Subtracts the smaller time from the larger, since an unsigned difference would wrap around for
  // a timestamp ahead of the clock. A difference equal to the window is still accepted.
  if ((header->ts > now ? header->ts - now : now - header->ts) > kSignedRequestWindow)
    return refuse(401, 4, "timestamp outside the window");
  const auto key_text = r.header("vantrel-device-key");
  const auto key_bytes = key_text ? proto::base64url_decode(*key_text) : std::nullopt;
  std::optional<proto::HybridPublicKey> key;
  // A missing header, bad base64 and bytes that form no key all leave `key` empty and share one
  // refusal.
  if (key_bytes) {
    if (auto parsed = crypto::hybrid_public_key_from_bytes(*key_bytes)) key = std::move(*parsed);
  }
  if (!key) return refuse(401, 4, "device key header");
  // The signature covers the method, the target with its query, the timestamp and a hash of the
  // body, so changing just `since` makes it fail.
  auto signed_bytes =
      proto::request_signing_bytes(r.method, r.target, header->ts, crypto::blake3_hash(r.body));
  if (!signed_bytes || !crypto::verify_hybrid_signature(*key, *signed_bytes, header->signature))
    return refuse(401, 4, "signature does not verify under the device key");
  // Counts member requests only, and does so before the access value is judged.
  ++verified_signatures_;
  Org* org = org_of(segment);
  const auto access_text = r.header("vantrel-policy-access");
  const auto access = access_text ? proto::base64url_decode(*access_text) : std::nullopt;
  // Compares lengths first, because std::equal reads as many bytes from `value` as the request
  // sent. Like `learned`, it may run only once `access` is known to be present.
  const auto accepted = [&](const PolicyAccess& value) {
    return access->size() == value.size() &&
           std::equal(access->begin(), access->end(), value.begin());
  };
  const auto learned = [&] {
    const auto& hashes = org->learned_access_hashes;
    return !hashes.empty() &&
           std::ranges::find(hashes, crypto::blake3_hash(*access)) != hashes.end();
  };
  // The null tests must come first, as the lambdas dereference both. Access is granted by the
  // registered value, a learned hash or a rotated value; an unknown organisation gets the same
  // refusal as a wrong value.
  if (!org || !access ||
      (!accepted(org->access) && !learned() &&
       std::none_of(org->rotated_access.begin(), org->rotated_access.end(), accepted))) {
    return refuse(403, 6, "policy access value");
  }

  if (r.method == "GET" && rest.empty()) {
    const auto since = query_number(r.target, "since");
    if (!since) return refuse(400, 1, "since missing");
    const auto wait = query_number(r.target, "wait").value_or(0);
    // True once a rotation exists and the current bundle was published under a different access
    // value from the caller's.
    const auto superseded = [&] {
      return org->rotation && org->bundle_access_hash &&
             crypto::blake3_hash(*access) != *org->bundle_access_hash;
    };
    // Everything that should end a wait: shutdown, a bundle published under another access value
    // after a rotation, or a version above the caller's.
    auto newer = [&] {
      return stopping_ || superseded() || (org->bundle_version && *org->bundle_version > *since);
    };
    if (!newer() && wait > 0) {
      ++held_fetches_;
      // Releases the mutex while it waits, so publications can come in, and holds it again
      // whenever `newer` is evaluated. The wait ends after `wait` seconds even if nothing changed.
      published_.wait_for(lock, std::chrono::seconds(wait), newer);
      --held_fetches_;
    }
    // Tested again after the wait, since the reason for waking may be that this caller's access no
    // longer fits the bundle.
    if (superseded()) {
      return refuse(404, 2, "bundle not known under this access since the rotation");
    }
    // With version 4 stored, since=3 gets the bundle, while since=4 gets only the current version
    // number. An organisation without a bundle gets 404.
    if (org->bundle_version && *org->bundle_version > *since) {
      auto token = proto::BoundedBytes<proto::kSinceTokenMax>::copy(org->bundle);
      if (!token) return refuse(500, 0, "bundle too large");
      return ok(proto::PolicyFetchReply{proto::PolicyFetchBundle{std::move(*token)}});
    }
    if (!org->bundle_version) return refuse(404, 2, "no bundle published");
    return ok(proto::PolicyFetchReply{proto::PolicyFetchCurrent{*org->bundle_version}});
  }
  if (r.method == "POST" && rest == "/receipts") {
    auto receipt = proto::decode_versioned<proto::PolicyReceiptUpload>(r.body);
    if (!receipt) return refuse(400, 1, "receipt");
    // The device comes from the Authorization header and the time from the double's clock.
    // Repeated posts are all appended.
    org->receipts.push_back({header->device, receipt->version, receipt->signature, now});
    return TestReply::with_body(200, {});
  }
  if (r.method == "GET" && (rest == "/anchor" || rest == "/directory")) {
    // The lookup uses the full path, the same key under which the PUT stored the record.
    auto it = publications_.find(path);
    if (it == publications_.end()) return refuse(404, 2, "nothing published");
    const auto& published = it->second.published;
    if (rest == "/anchor") {
      // The reply type has a size limit of its own, so a record that was accepted for publication
      // can still be too large to serve.
      auto sealed = proto::BoundedBytes<proto::kSealedAnchorMax>::copy(published.view());
      if (!sealed) return refuse(500, 0, "anchor too large");
      return ok(proto::AnchorRecord{std::move(*sealed)});
    }
    auto sealed = proto::BoundedBytes<proto::kSealedDirectoryMax>::copy(published.view());
    if (!sealed) return refuse(500, 0, "directory too large");
    return ok(proto::OrgDirectoryRecord{std::move(*sealed)});
  }
  if (r.method == "GET" && rest.starts_with("/rekey/")) {
    // Skips the seven characters of `/rekey/`; the rest must be a device id in hex, and a
    // malformed one is answered as not found.
    const auto slot_id = proto::id16_from_hex(std::string_view(rest).substr(7));
    if (!slot_id || !org->rotation) return refuse(404, 2, "no rotation");
    const auto slot = org->rotation_slots.find(*slot_id);
    if (slot == org->rotation_slots.end()) return refuse(404, 2, "no slot for this device");
    auto rotation =
        proto::BoundedBytes<proto::kPendingRotationMax>::copy(org->rotation->rotation.view());
    auto bytes = proto::BoundedBytes<proto::kDeviceSlotMax>::copy(slot->second);
    if (!rotation || !bytes) return refuse(500, 0, "rotation too large");
    // Joins the rotation, which is the same for every device, with the slot kept for the one
    // device asked about.
    return ok(proto::RotationReply{std::move(*rotation), std::move(*bytes)});
  }
  // Reached only by callers who passed the signature and access checks, for any other method or
  // resource.
  return refuse(404, 2, "no such resource");
}

}  // namespace vantrel::testing
