/*
 * Answers directory HTTP requests from in-memory maps, so a client can be tested against a server
 * whose clock, faults and key log the test controls. A request enters through handle, which takes
 * mutex_, lets faults_ answer it or change its target, and passes the rest to route, a chain of
 * method and path checks. The setters take the same lock, so a test can change state while the
 * server is running. Account changes that affect the key log go through commit_keys and then
 * kt_.publish(); a commit with no publish after it has not been given an epoch.
 */
#include "vantrel/testing/directory_double.hpp"

#include <algorithm>
#include <charconv>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/directory/signed_request.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::testing {
namespace {

using proto::Bytes;

// A record that cannot be encoded becomes an empty byte string, so the reply still goes out with
// its status but has no body.
ByteString versioned(const auto& record) {
  auto bytes = proto::encode_versioned(record);
  return bytes ? *bytes : ByteString{};
}

// Does not touch last_refusal_. Routes that answer a plain "not found" call this directly, while
// those that reject a request go through refuse in route, which records the reason as well.
TestReply error_reply(unsigned status, std::uint32_t code) {
  return TestReply::with_body(status, versioned(proto::DirectoryErrorBody{code, std::nullopt}));
}

TestReply ok(const auto& record) { return TestReply::with_body(200, versioned(record)); }
// The success reply of routes that have no record to return: the body is a single zero byte, not
// an empty one.
TestReply ack() { return TestReply::with_body(200, ByteString{0x00}); }

// Accepts one spelling per number: "0" and "17" pass, while "", "017", "+17", "-1" and "17a" do
// not. from_chars reports a value above 64 bits through ec, so an overflow is also refused instead
// of wrapping.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A tombstone or removal answer proven against the log's latest epoch, as a directory serves
// it: the answer made when the account went is proven at that epoch, which goes stale when the
// log publishes again, and a client that has seen the later epoch refuses it as a rollback.
template <class Answer>
Answer proven_at_latest(const KtProver& kt, const std::string& address, Answer answer) {
  // The answer was taken by value, so the stored one keeps its first proof and is proven afresh on
  // each request. If the log gives no proof, the answer goes out as it was stored.
  if (auto proof = kt.lookup_proof(address)) {
    answer.kt_proof = *proto::KtProofBytes::from(std::move(*proof));
    answer.epoch_statement = kt.latest();
  }
  return answer;
}

}  // namespace

// Cuts the fields off the front of value one by one, so their order and the exact separators
// matter: "Vantrel device=", 32 hex digits, ", ts=", a decimal, ", sig=", then base64url up to the
// end. A missing, swapped or additional field gives nullopt.
std::optional<SignedHeader> parse_signed_header(std::string_view value) {
  constexpr std::string_view p1 = "Vantrel device=", p2 = ", ts=", p3 = ", sig=";
  if (!value.starts_with(p1)) return std::nullopt;
  value.remove_prefix(p1.size());
  auto device = proto::id16_from_hex(value.substr(0, 32));
  // substr shortens its result on a short value, so the length is tested here before
  // remove_prefix(32), which must not be asked to remove more than there is.
  if (!device || value.size() < 32) return std::nullopt;
  value.remove_prefix(32);
  if (!value.starts_with(p2)) return std::nullopt;
  value.remove_prefix(p2.size());
  const auto comma = value.find(',');
  auto ts = decimal(value.substr(0, comma));
  // Without a comma, find returns npos and substr takes the whole rest as the number. That can
  // parse, as in "ts=17" with no signature, so npos needs its own test before remove_prefix uses
  // it.
  if (!ts || comma == std::string_view::npos) return std::nullopt;
  // The comma itself stays in value, because p3 starts with it.
  value.remove_prefix(comma);
  if (!value.starts_with(p3)) return std::nullopt;
  value.remove_prefix(p3.size());
  auto sig_bytes = proto::base64url_decode(value);
  if (!sig_bytes) return std::nullopt;
  auto sig = crypto::hybrid_signature_from_bytes(*sig_bytes);
  if (!sig) return std::nullopt;
  return SignedHeader{*device, *ts, *sig};
}

// The option is in seconds and the clock is set in milliseconds, hence the factor 1000.
DirectoryDouble::DirectoryDouble(Options options)
    : clock_(std::make_shared<proto::ManualClock>(options.start_unix_secs * 1000)),
      pow_difficulty_(options.pow_difficulty) {
  kt_.publish();  // epoch 1, the empty tree
  // Created last: the handler captures this and uses the lock, the maps and the log, which have to
  // be ready before a request can arrive.
  server_ = std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); },
                                             options.tls);
}

// Stops the server in the destructor body, while the members its handler uses still exist.
DirectoryDouble::~DirectoryDouble() { server_->stop(); }

void DirectoryDouble::set_pow_difficulty(std::uint8_t difficulty) {
  std::lock_guard lock(mutex_);
  pow_difficulty_ = difficulty;
}
void DirectoryDouble::set_support_contact(std::optional<proto::SupportContactAnswer> contact) {
  std::lock_guard lock(mutex_);
  support_ = std::move(contact);
}
void DirectoryDouble::set_fault(const std::string& path, TestReply reply) {
  std::lock_guard lock(mutex_);
  faults_.set_fault(path, std::move(reply));
}
void DirectoryDouble::set_redirects(const std::string& path, unsigned hops) {
  std::lock_guard lock(mutex_);
  faults_.set_redirects(path, hops);
}
// Changes only the address that the register answer reports; the account is still stored under its
// real address. nullopt restores the real one, as does clear_faults.
void DirectoryDouble::set_register_address(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  register_address_ = std::move(address);
}
void DirectoryDouble::set_domain(const std::string& org, std::string domain) {
  std::lock_guard lock(mutex_);
  domains_[org] = std::move(domain);
}
// A digest set here limits which key /verify accepts for the domain and outranks a key verified
// earlier. With nullopt the entry goes, and domain_holder falls back to the first verified key, if
// there is one.
void DirectoryDouble::set_domain_key(const std::string& domain,
                                     std::optional<proto::Digest32> digest) {
  std::lock_guard lock(mutex_);
  if (digest) {
    domain_keys_[domain] = *digest;
  } else {
    domain_keys_.erase(domain);
  }
}
// Takes no lock itself: route calls it while handle holds mutex_. The key set by the test is
// looked up before the first verified one, so it wins when both exist.
std::optional<proto::Digest32> DirectoryDouble::domain_holder(const std::string& domain) const {
  if (const auto set = domain_keys_.find(domain); set != domain_keys_.end()) return set->second;
  if (const auto first = verified_domains_.find(domain); first != verified_domains_.end())
    return first->second;
  return std::nullopt;
}
void DirectoryDouble::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  // The replaced register address counts as a fault too. The paging set by set_kt_paging is not
  // cleared here.
  register_address_.reset();
}
// Starts a new log from the two seeds and rebuilds it from the accounts. The empty tree is
// published first, as in the constructor, then all accounts go in together: with three accounts
// the log ends at epoch 2, not 4, and with none it stays at epoch 1.
void DirectoryDouble::rotate_kt_key(std::uint8_t signer_seed, std::uint8_t vrf_seed) {
  std::lock_guard lock(mutex_);
  kt_ = KtProver(signer_seed, vrf_seed);
  kt_.publish();
  if (accounts_.empty()) return;
  for (const auto& [address, account] : accounts_) commit_keys(address, account);
  kt_.publish();
}
// The committed value covers the identity key, the device list and the bindings, so a change to
// any of them needs a new commit. Pre-keys are not part of it. The caller holds the lock and
// publishes afterwards, which lets rotate_kt_key put many accounts into one epoch. If no value can
// be computed, the log keeps what it had for the address.
void DirectoryDouble::commit_keys(const std::string& address, const DirectoryAccount& account) {
  auto value =
      crypto::kt_expected_value(account.identity_key.view(), account.device_list, account.bindings);
  if (value) kt_.set_value(address, *value);
}
void DirectoryDouble::add_account(const std::string& address, DirectoryAccount account) {
  std::lock_guard lock(mutex_);
  // Has to come before the move below, which empties account. An account already stored under the
  // address is replaced.
  commit_keys(address, account);
  accounts_[address] = std::move(account);
  kt_.publish();
}
// Replaces the whole list of bindings and publishes an epoch. An unknown address returns false and
// leaves the log as it was.
bool DirectoryDouble::set_bindings(const std::string& address,
                                   std::vector<proto::OrgBinding> bindings) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(address);
  if (it == accounts_.end()) return false;
  // Bindings are kept sorted by mail address: the list goes into the committed value in this
  // order, and the /binding route relies on it when it inserts with upper_bound.
  std::sort(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
    return a.mail_address.view() < b.mail_address.view();
  });
  it->second.bindings = std::move(bindings);
  commit_keys(address, it->second);
  kt_.publish();
  return true;
}
// Empties what was stored about users, but leaves the log with its epochs and committed values,
// and the domain maps, as they are. Lookups then answer 404 although the log has moved on.
void DirectoryDouble::forget_accounts() {
  std::lock_guard lock(mutex_);
  accounts_.clear();
  reservations_.clear();
  tombstones_.clear();
  removals_.clear();
  offers_.clear();
  sponsorships_.clear();
}
void DirectoryDouble::set_kt_paging(std::optional<KtPaging> paging) {
  std::lock_guard lock(mutex_);
  kt_paging_ = paging;
  // Counting restarts here, so fail_from is measured from the latest call and not from the start
  // of the test.
  kt_change_requests_ = 0;
}

// The removal answer is kept so that /v1/removal/ can serve it, with its proof renewed by
// proven_at_latest. From then on a lookup of the address gives 410 instead of 404.
void DirectoryDouble::publish_removal(const std::string& address) {
  std::lock_guard lock(mutex_);
  removals_[address] = kt_.removal(address, clock_->now_unix_secs(), 0);
  kt_.publish();
  accounts_.erase(address);
}

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// stored account.
std::optional<DirectoryAccount> DirectoryDouble::account(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(address);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}
std::size_t DirectoryDouble::account_count() const {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}
// Holds the reason of the latest refusal; a later success does not clear it, so a test should read
// it right after the request it asks about.
std::string DirectoryDouble::last_refusal() const {
  std::lock_guard lock(mutex_);
  return last_refusal_;
}
// Counts each signature that verified, including one on a request that is then refused for another
// reason, such as a bad proof of work at registration.
std::uint64_t DirectoryDouble::verified_signatures() const {
  std::lock_guard lock(mutex_);
  return verified_signatures_;
}

TestReply DirectoryDouble::handle(const TestRequest& request) {
  // Held for the whole request, so requests are handled one at a time. route and its helpers rely
  // on this and take no lock of their own.
  std::lock_guard lock(mutex_);
  auto target = faults_.intercept(request.target);
  if (auto* reply = std::get_if<TestReply>(&target)) return *reply;
  TestRequest routed = request;
  // The target from intercept replaces the one received. Signatures and queries are checked
  // against this one, since route reads r.target for both.
  routed.target = std::get<std::string>(target);
  return route(routed, std::string(path_of(routed.target)));
}

TestReply DirectoryDouble::route(const TestRequest& r, const std::string& path) {
  // Read once, so all the time checks of one request agree even if the test moves the clock
  // meanwhile.
  const std::uint64_t now = clock_->now_unix_secs();
  auto refuse = [&](unsigned status, std::uint32_t code, std::string why) {
    last_refusal_ = std::move(why);
    return error_reply(status, code);
  };
  // The signed header, checked against the key of the named device among `keys`.
  auto check_signature =
      [&](const std::vector<const proto::DeviceListEntry*>& devices) -> std::optional<std::string> {
    // The result is a reason for failure, so nullopt means the signature is good. The text
    // "unknown device" is more than a message: signing_account and the device list route compare
    // against it, and a change of wording must be made in all three places.
    const auto value = r.header("Authorization");
    if (!value) return "no Authorization header";
    auto header = parse_signed_header(*value);
    if (!header) return "Authorization header malformed";
    // The times are unsigned, so the smaller is taken from the larger to avoid wrapping: with now
    // 130, a ts of 100 and one of 160 are both 30 away. A distance equal to the window still
    // passes.
    if ((header->ts > now ? header->ts - now : now - header->ts) > kSignedRequestWindow)
      return "timestamp outside the window";
    const proto::DeviceListEntry* device = nullptr;
    for (const auto* d : devices) {
      if (d->device_id == header->device) device = d;
    }
    if (!device) return "unknown device";
    // The signature covers the method, the target, the time and a hash of the body, so a change to
    // any of them makes it fail.
    auto signed_bytes =
        proto::request_signing_bytes(r.method, r.target, header->ts, crypto::blake3_hash(r.body));
    if (!signed_bytes ||
        !crypto::verify_hybrid_signature(device->identity_key, *signed_bytes, header->signature)) {
      return "signature does not verify";
    }
    ++verified_signatures_;
    return std::nullopt;
  };
  auto devices_of = [](const DirectoryAccount& a) {
    std::vector<const proto::DeviceListEntry*> out;
    for (const auto& d : a.device_list.devices) out.push_back(&d);
    return out;
  };
  // The account whose device signed the request.
  auto signing_account = [&]() -> std::pair<DirectoryAccount*, std::optional<std::string>> {
    // Tries the accounts in turn. Only "unknown device" moves on to the next; any other reason,
    // such as a bad signature from a device that was found, ends the search and is reported. With
    // no accounts at all the answer is "unknown device", even when the header is missing. The
    // pointer returned leads into accounts_ and is good until that account is erased.
    for (auto& [address, account] : accounts_) {
      auto why = check_signature(devices_of(account));
      if (!why) return {&account, std::nullopt};
      if (*why != "unknown device") return {nullptr, why};
    }
    return {nullptr, std::string("unknown device")};
  };
  // The hash needs at least pow_difficulty_ leading zero bits, so a difficulty of 0 accepts any
  // nonce.
  auto pow_ok = [&](const proto::Digest32& challenge, std::uint64_t nonce) {
    return crypto::pow_leading_zero_bits(crypto::pow_step_hash(challenge, nonce)) >=
           pow_difficulty_;
  };
  auto publish_keys = [&](const std::string& address, const DirectoryAccount& a) {
    commit_keys(address, a);
    kt_.publish();
  };
  auto address_after = [&](std::string_view prefix) { return path.substr(prefix.size()); };

  if (r.method == "GET" && path == "/v1/config") return ok(proto::ConfigAnswer{pow_difficulty_});
  if (r.method == "GET" && path == "/v1/support-contact") {
    if (!support_) return error_reply(404, 9);
    return ok(*support_);
  }
  if (r.method == "POST" && path == "/v1/handle-check") {
    auto req = proto::decode_directory_body<proto::HandleCheckRequest>(r.body);
    if (!req) return refuse(400, 1, "handle check body");
    // The bucket the client's clock was in, or the one before the double's: a check whose proof
    // of work began in a bucket's last seconds arrives in the next one.
    const std::uint64_t bucket = crypto::pow_time_bucket(now);
    // The 1 is added to the request's bucket rather than taken from the current one, which would
    // wrap at bucket 0. In bucket 50, requests for 49 and 50 pass, and 48 and 51 are refused.
    if (req->bucket != bucket && req->bucket + 1 != bucket) return refuse(400, 4, "stale bucket");
    if (!pow_ok(crypto::handle_check_pow_challenge(crypto::handle_bytes(req->handle.view()),
                                                   req->bucket),
                req->nonce)) {
      return refuse(400, 4, "handle check proof of work");
    }
    // A handle is taken once it is reserved or registered. The request names no key, so a client
    // is also told that a handle it reserved itself is taken.
    bool taken = reservations_.contains(req->handle.str());
    for (const auto& [address, account] : accounts_)
      taken = taken || account.handle == req->handle.str();
    return ok(proto::HandleCheckAnswer{!taken});
  }
  if (r.method == "POST" && path == "/v1/handle-reservation") {
    auto req = proto::decode_directory_body<proto::HandleReservationRequest>(r.body);
    if (!req) return refuse(400, 1, "reservation body");
    const auto challenge = crypto::handle_reservation_pow_challenge(
        crypto::handle_bytes(req->handle.view()), req->reservation_digest);
    if (!pow_ok(challenge, req->nonce)) return refuse(400, 4, "reservation proof of work");
    // emplace does not overwrite, so the first digest keeps the handle. Repeating a reservation
    // with the same digest succeeds, and a different digest gets 409.
    auto [it, fresh] = reservations_.emplace(req->handle.str(), req->reservation_digest);
    if (!fresh && it->second != req->reservation_digest)
      return refuse(409, 5, "handle reserved by another key");
    // The hour is told to the client, but no timer runs on it here: the entry stays in
    // reservations_ until forget_accounts.
    return ok(proto::HandleReservationAnswer{now + 3600});
  }
  if (r.method == "POST" && path == "/v1/register") {
    auto req = proto::decode_directory_body<proto::RegisterRequest>(r.body);
    if (!req) return refuse(400, 1, "register body");
    // The account does not exist yet, so the signature is checked against the devices in the body
    // itself. verify_device_list below then ties that list to the identity key.
    std::vector<const proto::DeviceListEntry*> devices;
    for (const auto& d : req->device_list.devices) devices.push_back(&d);
    if (auto why = check_signature(devices)) return refuse(401, 2, *why);
    const std::string handle = req->handle.str();
    if (!pow_ok(
            crypto::register_pow_challenge(crypto::handle_bytes(handle), req->identity_key.view()),
            req->nonce)) {
      return refuse(400, 4, "register proof of work");
    }
    const auto digest = crypto::user_fp_digest(req->identity_key, handle);
    if (!crypto::verify_device_list(req->device_list, req->identity_key, digest, std::nullopt) ||
        !crypto::verify_prekey_bundle_in_list(req->prekeys, req->device_list, digest)) {
      return refuse(400, 7, "device list or pre-keys do not verify");
    }
    // The address is derived from the key and the handle together, so the same key with another
    // handle is a different account.
    const std::string address =
        proto::fmt_user_address(crypto::user_fingerprint(req->identity_key.view(), handle));
    if (accounts_.contains(address)) return refuse(409, 5, "already registered");
    DirectoryAccount account{req->identity_key, handle, req->device_list, {req->prekeys}, {}};
    // Runs before the account is moved into the map. The answer may then carry a replaced address,
    // and one too long for the bounded string is sent as an empty string.
    publish_keys(address, account);
    accounts_[address] = std::move(account);
    auto answer =
        proto::BoundedString<proto::kUserAddressMaxLen>::from(register_address_.value_or(address));
    return ok(proto::RegisterAnswer{answer ? *answer
                                           : proto::BoundedString<proto::kUserAddressMaxLen>{}});
  }
  if (r.method == "GET" && path == "/v1/resolve") {
    // "?address=<local>%40<domain>": the binding of that address a registered member published
    // (the latest valid_from when the address moved from one member to another), with the
    // member's key.
    constexpr std::string_view kQuery = "/v1/resolve?address=";
    if (!r.target.starts_with(kQuery)) return refuse(400, 1, "resolve query");
    std::string address = r.target.substr(kQuery.size());
    // Only the first "%40" is turned into "@" and nothing else is decoded. Whatever follows
    // "?address=" is compared as a whole, so a further parameter would become part of the address
    // and match nothing.
    const auto at = address.find("%40");
    if (at == std::string::npos) return refuse(400, 1, "resolve address");
    address.replace(at, 3, "@");
    const DirectoryAccount* holder = nullptr;
    const proto::OrgBinding* newest = nullptr;
    for (const auto& [user, account] : accounts_) {
      for (const auto& b : account.bindings) {
        if (b.mail_address.view() != address) continue;
        // holder and newest are set together, so holder is valid whenever newest is. On equal
        // valid_from the binding met first stays.
        if (newest == nullptr || b.valid_from > newest->valid_from) {
          newest = &b;
          holder = &account;
        }
      }
    }
    if (newest == nullptr) return error_reply(404, 9);
    return ok(proto::OrgAddressAnswer{*newest, holder->identity_key});
  }
  if (r.method == "GET" && path.starts_with("/v1/lookup/")) {
    const std::string address = address_after("/v1/lookup/");
    // Comes before the search in accounts_, so a deleted or removed address gives 410 whatever
    // accounts_ holds.
    if (tombstones_.contains(address) || removals_.contains(address)) {
      return error_reply(410, 13);
    }
    auto it = accounts_.find(address);
    if (it == accounts_.end()) return error_reply(404, 9);
    // A signature is optional here, but one that is sent has to verify. It may come from a device
    // of any account, not just the one looked up.
    if (r.header("Authorization")) {
      if (auto [signer, why] = signing_account(); !signer) return refuse(401, 2, *why);
    }
    proto::LookupAnswer answer;
    answer.address = *proto::BoundedString<proto::kUserAddressMaxLen>::from(address);
    answer.identity_key = it->second.identity_key;
    answer.device_list = it->second.device_list;
    for (const auto& b : it->second.prekeys) (void)answer.prekey_bundles.push(b);
    for (const auto& b : it->second.bindings) (void)answer.bindings.push(b);
    // The proof and the epoch below are read under one lock with no publish between them, so they
    // belong together.
    if (auto proof = kt_.lookup_proof(address))
      answer.kt_proof = *proto::KtProofBytes::from(*proof);
    answer.epoch = kt_.latest();
    return ok(answer);
  }
  if (r.method == "PUT" && (path == "/v1/device-list" || path == "/v1/prekeys")) {
    auto [signer, why] = signing_account();
    if (!signer && why == "unknown device" && path == "/v1/device-list") {
      // A device new to the account publishes the list that adds it: the list, signed by the
      // account's key, vouches for the device that signed the request.
      if (auto list = proto::decode_directory_body<proto::DeviceList>(r.body)) {
        // Looks for the account whose key signed the list, checking against that account's stored
        // version. The first match decides: either a listed device signed the request and signer
        // is set, or the new reason is reported. If the body does not decode or no account
        // matches, why is still "unknown device" and the reply is 401, not 400.
        for (auto& [address, account] : accounts_) {
          const auto digest = crypto::user_fp_digest(account.identity_key, account.handle);
          if (!crypto::verify_device_list(*list, account.identity_key, digest,
                                          account.device_list.version)) {
            continue;
          }
          std::vector<const proto::DeviceListEntry*> listed;
          for (const auto& d : list->devices) listed.push_back(&d);
          why = check_signature(listed);
          if (!why) signer = &account;
          break;
        }
      }
    }
    if (!signer) return refuse(401, 2, *why);
    // signing_account returns the account without its map key, so the address is computed again,
    // as in /v1/register. An account given to add_account has to be stored under this same
    // address, or the commit below goes to another one.
    const std::string address = proto::fmt_user_address(
        crypto::user_fingerprint(signer->identity_key.view(), signer->handle));
    const auto digest = crypto::user_fp_digest(signer->identity_key, signer->handle);
    if (path == "/v1/device-list") {
      auto list = proto::decode_directory_body<proto::DeviceList>(r.body);
      if (!list) return refuse(400, 1, "device list body");
      // Tested before verification, so a client may repeat its request: it gets the same reply and
      // no new epoch is published.
      if (*list == signer->device_list) return ack();  // published again: nothing changes
      if (!crypto::verify_device_list(*list, signer->identity_key, digest,
                                      signer->device_list.version)) {
        return refuse(400, 7, "device list does not verify");
      }
      signer->device_list = *list;
      // The pre-keys of a device the list no longer names go with it.
      std::erase_if(signer->prekeys, [&](const proto::PreKeyBundle& b) {
        return std::none_of(list->devices.begin(), list->devices.end(),
                            [&](const auto& d) { return d.device_id == b.device_id; });
      });
      publish_keys(address, *signer);
      return ack();
    }
    auto bundle = proto::decode_directory_body<proto::PreKeyBundle>(r.body);
    if (!bundle) return refuse(400, 1, "pre-key body");
    if (!crypto::verify_prekey_bundle_in_list(*bundle, signer->device_list, digest)) {
      return refuse(400, 7, "pre-keys do not verify");
    }
    // Keeps one bundle per device: the new one replaces the old. No epoch is published, because
    // the committed value does not include pre-keys.
    std::erase_if(signer->prekeys, [&](const auto& b) { return b.device_id == bundle->device_id; });
    signer->prekeys.push_back(*bundle);
    return ack();
  }
  if (r.method == "POST" && path == "/v1/account/delete") {
    auto [signer, why] = signing_account();
    if (!signer) return refuse(401, 2, *why);
    auto statement = proto::decode_directory_body<proto::AccountDeleteStatement>(r.body);
    if (!statement) return refuse(400, 1, "deletion body");
    const std::string address = statement->address.str();
    tombstones_[address] = kt_.tombstone(*statement);
    kt_.publish();
    // signer can point at the entry erased here, so it must not be used after this line.
    accounts_.erase(address);
    return ok(kt_.receipt(*statement));
  }
  if (r.method == "GET" && path.starts_with("/v1/tombstone/")) {
    auto it = tombstones_.find(address_after("/v1/tombstone/"));
    if (it == tombstones_.end()) return error_reply(404, 9);
    return ok(proven_at_latest(kt_, it->first, it->second));
  }
  if (r.method == "GET" && path.starts_with("/v1/removal/")) {
    auto it = removals_.find(address_after("/v1/removal/"));
    if (it == removals_.end()) return error_reply(404, 9);
    return ok(proven_at_latest(kt_, it->first, it->second));
  }
  if (r.method == "GET" && path == "/v1/kt/key") return ok(kt_.key_answer());
  if (r.method == "GET" && path == "/v1/kt/latest") return ok(kt_.latest());
  if (r.method == "GET" && path == "/v1/environment") return ok(kt_.environment());
  if (r.method == "GET" && path == "/v1/kt/changes") {
    const auto buckets = query_value(r.target, "buckets");
    const auto since = query_value(r.target, "since");
    // since is checked here so that the dereferences below are valid. Of buckets, only the length
    // is checked, and a query refused here does not count towards fail_from.
    if (!buckets || buckets->size() != 64 || !since || !decimal(*since))
      return refuse(400, 1, "changes query");
    ++kt_change_requests_;
    auto answer = kt_.changes(*decimal(*since));
    if (kt_paging_) {
      // With fail_from 3, the first two requests are answered and the third and later ones get 503
      // with an empty body.
      if (kt_paging_->fail_from && kt_change_requests_ >= *kt_paging_->fail_from) {
        return TestReply::with_body(503, {});
      }
      // Moves since forward by one step, but not past the current epoch: with step 2 and epoch 9,
      // a request from 4 gets 6 and one from 8 gets 9. The rest of the answer stays as kt_.changes
      // returned it.
      answer.since = std::min(*decimal(*since) + kt_paging_->step, kt_.epoch());
    }
    return ok(answer);
  }
  if (path.starts_with("/v1/org/")) {
    const std::string rest = address_after("/v1/org/");
    // For "acme/binding/offer", org is "acme" and action is "/binding/offer", slash included. With
    // no slash, org is the whole rest and action is empty, which ends in the 404 below.
    const std::string org = rest.substr(0, rest.find('/'));
    const std::string action = rest.substr(org.size());
    if (r.method == "POST" && action == "/verify") {
      auto req = proto::decode_directory_body<proto::OrgVerifyRequest>(r.body);
      if (!req) return refuse(400, 1, "verify body");
      const proto::Digest32 digest = crypto::blake3_hash(req->key.view());
      if (const auto expected = domain_keys_.find(org);
          expected != domain_keys_.end() && expected->second != digest) {
        return refuse(404, 4, "no proof of this key at the domain");
      }
      // The first key verified for a domain holds it (a key the test set holds it already).
      if (!domain_keys_.contains(org)) verified_domains_.emplace(org, digest);
      const auto domain = domains_.contains(org) ? domains_[org] : std::string("org.example");
      return ok(
          proto::DomainAnswer{*proto::BoundedString<proto::kDomainMaxLen>::from(domain), digest});
    }
    if (r.method == "PUT" && action == "/binding") {
      auto req = proto::decode_directory_body<proto::BindingPublishRequest>(r.body);
      if (!req) return refuse(400, 1, "binding body");
      // An address on a domain that an organisation verified is bound by that organisation
      // alone: another organisation's or a family's binding of it is refused.
      const std::string_view mail = req->binding.mail_address.view();
      const std::string domain(mail.substr(mail.rfind('@') + 1));
      if (const auto holder = domain_holder(domain);
          holder && *holder != crypto::blake3_hash(req->binding.org_key.view())) {
        return refuse(409, 5, "the domain is held by another organisation");
      }
      // Listed for the member it names when that member is registered with the key that
      // countersigned it; one binding per address, the newest kept.
      const std::string user(req->binding.user_address.view());
      auto member = accounts_.find(user);
      // If the member is not registered or its key differs, nothing is listed and no epoch is
      // published, yet the request still gets the normal success reply.
      if (member != accounts_.end() && member->second.identity_key == req->member_key) {
        auto& listed = member->second.bindings;
        std::erase_if(listed, [&](const proto::OrgBinding& b) {
          return b.mail_address.view() == req->binding.mail_address.view();
        });
        // Inserting at upper_bound keeps the list sorted by mail address, as set_bindings leaves
        // it: b@x goes between a@x and c@x. The erase above makes sure the address is not listed
        // twice.
        listed.insert(std::upper_bound(listed.begin(), listed.end(), req->binding,
                                       [](const auto& a, const auto& b) {
                                         return a.mail_address.view() < b.mail_address.view();
                                       }),
                      req->binding);
        publish_keys(user, member->second);
      }
      return ack();
    }
    if (r.method == "PUT" && action == "/binding/offer") {
      auto offer = proto::decode_directory_body<proto::OrgBinding>(r.body);
      if (!offer) return refuse(400, 1, "offer body");
      // Offers add up under the user's address, even before that user registers.
      // /v1/binding-offers returns them without removing them, so a repeated offer shows up twice.
      offers_[offer->user_address.str()].push_back(*offer);
      return ack();
    }
    if (r.method == "POST" && action == "/binding/revoke") {
      if (!proto::decode_directory_body<proto::OrgBindingRevoke>(r.body))
        return refuse(400, 1, "revoke body");
      return ack();
    }
    return error_reply(404, 9);
  }
  if (r.method == "GET" && path == "/v1/binding-offers") {
    auto [signer, why] = signing_account();
    if (!signer) return refuse(401, 2, *why);
    proto::BindingOffersAnswer answer;
    const std::string address = proto::fmt_user_address(
        crypto::user_fingerprint(signer->identity_key.view(), signer->handle));
    for (const auto& o : offers_[address]) (void)answer.offers.push(o);
    return ok(answer);
  }
  if (r.method == "PUT" && path == "/v1/sponsorships") {
    auto req = proto::decode_directory_body<proto::SponsorshipPublishRequest>(r.body);
    if (!req) return refuse(400, 1, "sponsorship body");
    // One sponsorship is kept per user address; a later one replaces it.
    sponsorships_[req->grant.user_address.str()] = *req;
    return ack();
  }
  if (r.method == "POST" && path == "/v1/sponsorships/upgrade") {
    if (!proto::decode_directory_body<proto::SponsorUpgrade>(r.body))
      return refuse(400, 1, "upgrade body");
    return ack();
  }
  if (r.method == "GET" && path.starts_with("/v1/sponsorships/")) {
    auto it = sponsorships_.find(address_after("/v1/sponsorships/"));
    // Having no sponsorship is a normal answer, a 200 with a default record, and not a 404.
    if (it == sponsorships_.end()) return ok(proto::SponsorshipAnswer{});
    return ok(proto::SponsorshipAnswer{true, it->second.grant, it->second.key});
  }
  // Also reached by a known path with the wrong method. last_refusal_ keeps its old text in that
  // case.
  return error_reply(404, 9);
}

}  // namespace vantrel::testing
