/*
 * Plays a CTAP2 security key in memory behind libfido2's transport hooks. A device opened through
 * SoftDevices carries the authenticator's address in its path, so what libfido2 sends lands in
 * transmit and what it reads comes from receive. transmit runs the whole command through
 * handle_cbor and leaves the answer in pending_, where the next receive picks it up, so the two
 * calls must take turns. makeCredential stores a credential and its private key, and getAssertion
 * later signs with that key. The settings (answer, fault, pin_protocol and the rest) are read
 * while a command is handled, and most fault values bend one part of an otherwise regular reply.
 */
#include "vantrel/testing/soft_authenticator.hpp"

#include <cbor.h>
#include <fido.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vantrel::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The first two are transport commands, which transmit compares. The other four are the CTAP
// command byte that leads the payload of a kCmdCbor message.
constexpr std::uint8_t kCmdInit = 0x06;
constexpr std::uint8_t kCmdCbor = 0x10;
constexpr std::uint8_t kMakeCredential = 0x01;
constexpr std::uint8_t kGetAssertion = 0x02;
constexpr std::uint8_t kGetInfo = 0x04;
constexpr std::uint8_t kClientPin = 0x06;

constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kErrInvalidCbor = 0x12;
constexpr std::uint8_t kErrMissingParameter = 0x14;
constexpr std::uint8_t kErrCredentialExcluded = 0x19;
constexpr std::uint8_t kErrUnsupportedAlgorithm = 0x26;
constexpr std::uint8_t kErrOperationDenied = 0x27;
constexpr std::uint8_t kErrUnsupportedOption = 0x2B;
constexpr std::uint8_t kErrNoCredentials = 0x2E;
constexpr std::uint8_t kErrPinAuthInvalid = 0x33;
constexpr std::uint8_t kErrInvalidParameter = 0x02;

// Sent both in getInfo and in the attested credential data, so the two agree on the model.
constexpr std::array<std::uint8_t, 16> kAaguid = {0x76, 0x61, 0x6e, 0x74, 0x72, 0x65, 0x6c, 0x2d,
                                                  0x73, 0x6f, 0x66, 0x74, 0x2d, 0x6b, 0x65, 0x79};

// --- libcbor helpers --------------------------------------------------------------------------

struct ItemFree {
  // cbor_decref takes the pointer's address and may null it, so it works on the parameter's own
  // copy.
  void operator()(cbor_item_t* i) const noexcept { cbor_decref(&i); }
};
using Item = std::unique_ptr<cbor_item_t, ItemFree>;

// Picks the narrowest libcbor integer that holds the value: 4 becomes a uint8, while 1200 is above
// 0xFF and becomes a uint16.
cbor_item_t* uint_item(std::uint64_t v) {
  if (v <= 0xFF) return cbor_build_uint8(static_cast<std::uint8_t>(v));
  if (v <= 0xFFFF) return cbor_build_uint16(static_cast<std::uint16_t>(v));
  if (v <= 0xFFFFFFFFu) return cbor_build_uint32(static_cast<std::uint32_t>(v));
  return cbor_build_uint64(v);
}
// -1 - n for small n, as CTAP's negative map keys and algorithm numbers are.
cbor_item_t* int_item(std::int64_t v) {
  if (v >= 0) return uint_item(static_cast<std::uint64_t>(v));
  // CBOR stores a negative number as -1 - v: -7 is stored as 6 and -25 as 24. One byte holds it,
  // so v must not be below -256.
  return cbor_build_negint8(static_cast<std::uint8_t>(-1 - v));
}
cbor_item_t* bytes_item(const Bytes& b) { return cbor_build_bytestring(b.data(), b.size()); }
cbor_item_t* text_item(const char* t) { return cbor_build_string(t); }

// Takes over the caller's references to key and value: cbor_map_add adds its own and cbor_move
// gives up the caller's, so neither may be released afterwards. The result of the add is dropped,
// and a definite map takes no more pairs than it was created for, so its size must match the
// number of put calls.
void put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  (void)cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}

// Leaves the caller's reference to the item alone. libcbor allocates the buffer with malloc, hence
// the free once the bytes are copied.
Bytes serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  const std::size_t n = cbor_serialize_alloc(item, &buf, &size);
  Bytes out(buf, buf + n);
  std::free(buf);
  return out;
}

// A null or non-map argument gives null, so lookups can be nested without checks between them. The
// result is borrowed from the map and must not outlive it. A negative key is compared in its
// stored form: key -2 matches a negint holding 1.
const cbor_item_t* map_get(const cbor_item_t* map, std::int64_t key) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    const cbor_item_t* k = pairs[i].key;
    if (key >= 0 && cbor_isa_uint(k) && cbor_get_int(k) == static_cast<std::uint64_t>(key))
      return pairs[i].value;
    if (key < 0 && cbor_isa_negint(k) && cbor_get_int(k) == static_cast<std::uint64_t>(-1 - key))
      return pairs[i].value;
  }
  return nullptr;
}

const cbor_item_t* map_get(const cbor_item_t* map, const char* key) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    const cbor_item_t* k = pairs[i].key;
    // libcbor strings carry a length and no terminator, so the lengths are compared before the
    // bytes.
    if (cbor_isa_string(k) && cbor_string_is_definite(k) &&
        cbor_string_length(k) == std::strlen(key) &&
        std::memcmp(cbor_string_handle(k), key, std::strlen(key)) == 0) {
      return pairs[i].value;
    }
  }
  return nullptr;
}

// A missing item, a wrong type and a chunked string all give nullopt. The bytes are copied, so the
// result stays usable after the item is released.
std::optional<Bytes> bytes_of(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item))
    return std::nullopt;
  const unsigned char* p = cbor_bytestring_handle(item);
  return Bytes(p, p + cbor_bytestring_length(item));
}

std::optional<std::string> text_of(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)),
                     cbor_string_length(item));
}

std::optional<bool> bool_of(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_float_ctrl(item) || !cbor_is_bool(item)) return std::nullopt;
  return cbor_get_bool(item);
}

// --- OpenSSL helpers --------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes sha256(const Bytes& in) {
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

Bytes hmac(const Bytes& key, const Bytes& msg) {
  Bytes out(32);
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &len);
  return out;
}

// One-block HKDF-SHA-256 with a salt of 32 zero bytes.
Bytes hkdf32(const Bytes& ikm, const char* info) {
  // The extract step: the salt is the HMAC key and the input keying material is the message.
  const Bytes prk = hmac(Bytes(32, 0), ikm);
  Bytes t(info, info + std::strlen(info));
  // The counter byte of the first expand block. That block is already 32 bytes, all the output
  // needed, so no second round follows.
  t.push_back(0x01);
  return hmac(prk, t);
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n != 0) RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// With padding off, the input length must be a multiple of 16; otherwise the final step fails.
// Failure is reported as an empty vector, which callers notice by its size.
Bytes aes_cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0;
  int m = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const bool ok =
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

Pkey generate_p256() { return Pkey(EVP_EC_gen("P-256")); }

// Gives the uncompressed form of 65 bytes: a leading 0x04, then X in bytes 1 to 32 and Y in bytes
// 33 to 64.
crypto::P256Point point_of(EVP_PKEY* key) {
  crypto::P256Point p{};
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &len);
  return p;
}

// The result is null when OpenSSL refuses the point, for instance because it is not on the curve.
// Callers must test it before use.
Pkey public_from_point(const crypto::P256Point& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* out = nullptr;
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    (void)EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(out);
}

// The raw shared secret, which is the X coordinate of the ECDH result. It is returned unhashed
// because the two PIN protocols derive their keys from it differently; empty means failure.
Bytes ecdh_x(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  Bytes z(32);
  std::size_t len = z.size();
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, z.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  return z;
}

// Hashes the message with SHA-256 itself, so callers pass plain bytes. The signature is DER, whose
// length varies up to 72 bytes for P-256, hence the larger buffer and the resize to the real
// length.
Bytes ecdsa_sign(EVP_PKEY* key, const Bytes& msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(80);
  std::size_t len = sig.size();
  const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  sig.resize(len);
  return sig;
}

// A COSE EC2 key on P-256, as an item the caller owns. The point's leading 0x04 is skipped, since
// X and Y are separate entries. The optional entry raises the map's size from 5 to 6, and the two
// must change together.
cbor_item_t* cose_key(const crypto::P256Point& p, std::int64_t alg, bool sixth_entry) {
  cbor_item_t* m = cbor_new_definite_map(sixth_entry ? 6 : 5);
  put(m, int_item(1), int_item(2));
  put(m, int_item(3), int_item(alg));
  if (sixth_entry) put(m, int_item(4), int_item(1));
  put(m, int_item(-1), int_item(1));
  put(m, int_item(-2), bytes_item(Bytes(p.begin() + 1, p.begin() + 33)));
  put(m, int_item(-3), bytes_item(Bytes(p.begin() + 33, p.end())));
  return m;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void append_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Builds the status byte followed by the encoded body, and releases the body, so callers must not
// use it again. Error replies are the status byte alone.
Bytes reply(std::uint8_t status, cbor_item_t* body = nullptr) {
  Bytes out{status};
  if (body != nullptr) {
    append(out, serialize(body));
    cbor_decref(&body);
  }
  return out;
}

// --- the libfido2 transport -------------------------------------------------------------------

void* io_open(const char* path) {
  void* p = nullptr;
  // Reads back the address that open_device printed into the path. The handle is the authenticator
  // itself, not a copy, which is why closing frees nothing.
  if (std::sscanf(path, "soft-authenticator:%p", &p) != 1) return nullptr;
  return p;
}
void io_close(void*) {}
// The frame-level functions fail if called. Messages travel whole through transport_tx and
// transport_rx, which are set on the same device.
int io_read(void*, unsigned char*, std::size_t, int) { return -1; }
int io_write(void*, const unsigned char*, std::size_t) { return -1; }

int transport_tx(fido_dev_t* dev, std::uint8_t cmd, const unsigned char* buf, std::size_t len) {
  auto* self = static_cast<SoftAuthenticator*>(fido_dev_io_handle(dev));
  return self == nullptr ? -1 : self->transmit(cmd, buf, len);
}
int transport_rx(fido_dev_t* dev, std::uint8_t cmd, unsigned char* buf, std::size_t len, int ms) {
  auto* self = static_cast<SoftAuthenticator*>(fido_dev_io_handle(dev));
  return self == nullptr ? -1 : self->receive(cmd, buf, len, ms);
}

// Holds only a reference, and opened devices hold the bare address, so the authenticator must
// outlive both.
class SoftDevices final : public platform::SecurityKeyDevices {
 public:
  explicit SoftDevices(SoftAuthenticator& a) : authenticator_(a) {}
  fido_dev* open_device() override {
    if (!authenticator_.plugged_in) return nullptr;
    fido_init(0);
    fido_dev_t* dev = fido_dev_new();
    if (dev == nullptr) return nullptr;
    static const fido_dev_io_t io = {io_open, io_close, io_read, io_write};
    static const fido_dev_transport_t transport = {transport_rx, transport_tx};
    char path[64];
    std::snprintf(path, sizeof(path), "soft-authenticator:%p", static_cast<void*>(&authenticator_));
    // Both function tables must be in place before fido_dev_open, because opening already
    // exchanges messages with the key.
    if (fido_dev_set_io_functions(dev, &io) != FIDO_OK ||
        fido_dev_set_transport_functions(dev, &transport) != FIDO_OK ||
        fido_dev_open(dev, path) != FIDO_OK) {
      fido_dev_free(&dev);
      return nullptr;
    }
    return dev;
  }

 private:
  SoftAuthenticator& authenticator_;
};

}  // namespace

// The private halves, under the same ids as credentials_. makeCredential fills both maps, and
// getAssertion relies on that when it looks a key up with at().
struct SoftAuthenticator::Impl {
  Pkey key_agreement;
  std::map<platform::CredentialId, Pkey, CredentialIdLess> keys;
  std::uint32_t cid = 0x01020304;
};

SoftAuthenticator::SoftAuthenticator() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
SoftAuthenticator::~SoftAuthenticator() = default;

std::unique_ptr<platform::SecurityKeyDevices> SoftAuthenticator::devices() {
  return std::make_unique<SoftDevices>(*this);
}

platform::WebAuthnAuthenticator SoftAuthenticator::authenticator(int timeout_ms) {
  platform::WebAuthnAuthenticator a(devices());
  a.timeout_ms = timeout_ms;
  return a;
}

// Counts the commands that ask for the user, including refused and timed-out ones, since a request
// is logged before it is answered. getInfo and clientPin are left out.
std::size_t SoftAuthenticator::user_requests() const noexcept {
  std::size_t n = 0;
  for (const auto& r : requests_)
    n += (r.command == kMakeCredential || r.command == kGetAssertion) ? 1 : 0;
  return n;
}

// Null for an unknown id. The pointer leads to the live entry, so the sign_count it shows grows
// with later assertions.
const SoftAuthenticator::Credential* SoftAuthenticator::credential(
    const platform::CredentialId& id) const {
  const auto it = credentials_.find(id);
  return it == credentials_.end() ? nullptr : &it->second;
}

int SoftAuthenticator::transmit(std::uint8_t cmd, const std::uint8_t* data, std::size_t len) {
  // Whatever the last command left unread is dropped first, even when the new command turns out to
  // be unsupported.
  pending_.clear();
  time_out_pending_ = false;
  if (cmd == kCmdInit) {
    // The echoed nonce, our channel, CTAPHID protocol 2, version 1.0.0, capabilities CBOR | NMSG.
    if (len != 8) return -1;
    pending_.assign(data, data + 8);
    append_be32(pending_, impl_->cid);
    pending_.insert(pending_.end(), {2, 1, 0, 0, 0x04 | 0x08});
    return 0;
  }
  if (cmd != kCmdCbor || len < 1) return -1;
  // The first byte is the CTAP command and the rest its CBOR parameters. CTAP errors travel as a
  // status byte inside the answer, so the transport itself still reports success.
  pending_ = handle_cbor(data[0], data + 1, len - 1);
  return 0;
}

int SoftAuthenticator::receive(std::uint8_t, std::uint8_t* out, std::size_t len, int ms) {
  if (time_out_pending_) {
    time_out_pending_ = false;
    // Outlasts the caller's limit, so a 300 ms wait takes 320 ms. A negative limit counts as zero
    // here and the read fails after 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 0) + 20));
    return -1;
  }
  // An answer is handed over whole or not at all; one larger than the buffer stays pending until
  // the next transmit.
  if (pending_.empty() || pending_.size() > len) return -1;
  std::memcpy(out, pending_.data(), pending_.size());
  const int n = static_cast<int>(pending_.size());
  pending_.clear();
  return n;
}

// Parses and logs the request, answers getInfo and clientPin at once, then applies the user's
// answer before makeCredential or getAssertion does any work. A cancelled or timed-out request
// therefore stores no credential and moves no counter.
std::vector<std::uint8_t> SoftAuthenticator::handle_cbor(std::uint8_t command,
                                                         const std::uint8_t* body,
                                                         std::size_t len) {
  Request logged;
  logged.command = command;
  Item request;
  // An empty body leaves the request null, which map_get accepts, so a command without parameters
  // such as getInfo needs no special case.
  if (len > 0) {
    cbor_load_result res{};
    request.reset(cbor_load(body, len, &res));
    if (!request || res.error.code != CBOR_ERR_NONE || !cbor_isa_map(request.get()))
      return reply(kErrInvalidCbor);
  }
  const cbor_item_t* req = request.get();
  // The two commands number their parameters differently: options and extensions are keys 7 and 6
  // in makeCredential but 5 and 4 in getAssertion.
  const cbor_item_t* options = nullptr;
  const cbor_item_t* extensions = nullptr;
  if (command == kMakeCredential) {
    options = map_get(req, 7);
    extensions = map_get(req, 6);
  } else if (command == kGetAssertion) {
    options = map_get(req, 5);
    extensions = map_get(req, 4);
  }
  logged.uv_option = bool_of(map_get(options, "uv"));
  // Records that the extension was present, whatever its value.
  logged.hmac_secret = map_get(extensions, "hmac-secret") != nullptr;
  requests_.push_back(logged);

  switch (command) {
    case kGetInfo: {
      cbor_item_t* m = cbor_new_definite_map(6);
      cbor_item_t* versions = cbor_new_definite_array(2);
      (void)cbor_array_push(versions, cbor_move(text_item("FIDO_2_0")));
      (void)cbor_array_push(versions, cbor_move(text_item("FIDO_2_1")));
      put(m, int_item(1), versions);
      cbor_item_t* ext = cbor_new_definite_array(hmac_secret ? 1 : 0);
      if (hmac_secret) (void)cbor_array_push(ext, cbor_move(text_item("hmac-secret")));
      put(m, int_item(2), ext);
      put(m, int_item(3), bytes_item(Bytes(kAaguid.begin(), kAaguid.end())));
      cbor_item_t* opts = cbor_new_definite_map(built_in_uv ? 3 : 2);
      put(opts, text_item("rk"), cbor_build_bool(false));
      put(opts, text_item("up"), cbor_build_bool(true));
      if (built_in_uv) put(opts, text_item("uv"), cbor_build_bool(true));
      put(m, int_item(4), opts);
      put(m, int_item(5), int_item(1200));
      cbor_item_t* protocols = cbor_new_definite_array(1);
      (void)cbor_array_push(protocols, cbor_move(int_item(pin_protocol)));
      put(m, int_item(6), protocols);
      return reply(kOk, m);
    }
    case kClientPin: {
      const cbor_item_t* sub = map_get(req, 2);
      // Only subcommand 2, which asks for the key agreement key, is answered.
      if (sub == nullptr || !cbor_isa_uint(sub) || cbor_get_int(sub) != 2)
        return reply(kErrInvalidParameter);
      // Made once and then kept, because getAssertion must derive its secret from the same pair
      // whose public point was given out here.
      if (!impl_->key_agreement) impl_->key_agreement = generate_p256();
      cbor_item_t* m = cbor_new_definite_map(1);
      put(m, int_item(1), cose_key(point_of(impl_->key_agreement.get()), -25, false));
      return reply(kOk, m);
    }
    case kMakeCredential:
    case kGetAssertion:
      break;
    default:
      return reply(0x01);  // CTAP1_ERR_INVALID_COMMAND
  }

  const std::optional<bool> uv = logged.uv_option;
  // Only an explicit true is refused on a key without built-in verification; an absent or false
  // option goes on.
  if (uv.value_or(false) && !built_in_uv) return reply(kErrUnsupportedOption);
  if (answer == UserAnswer::Cancel) return reply(kErrOperationDenied);
  if (answer == UserAnswer::TimeOut) {
    // The empty result leaves pending_ empty, and the flag tells receive to wait the time out
    // instead of failing at once.
    time_out_pending_ = true;
    return {};
  }
  // SkipUv lets the request succeed as unverified, which clears the 0x04 flag and also selects the
  // other secret for hmac-secret.
  const bool verified = uv.value_or(false) && fault != Fault::SkipUv;

  if (command == kMakeCredential) {
    const auto client_hash = bytes_of(map_get(req, 1));
    const auto rp_id = text_of(map_get(map_get(req, 2), "id"));
    const cbor_item_t* params = map_get(req, 4);
    if (!client_hash || !rp_id || params == nullptr || !cbor_isa_array(params))
      return reply(kErrMissingParameter);
    bool es256 = false;
    for (std::size_t i = 0; i < cbor_array_size(params); ++i) {
      cbor_item_t* entry = cbor_array_get(params, i);
      const cbor_item_t* alg = map_get(entry, "alg");
      // The negint value 6 means -7, ES256, the one algorithm offered. cbor_array_get adds a
      // reference, so the entry is released, and only after alg has been read from it.
      if (alg != nullptr && cbor_isa_negint(alg) && cbor_get_int(alg) == 6) es256 = true;
      cbor_decref(&entry);
    }
    if (!es256) return reply(kErrUnsupportedAlgorithm);
    if (const cbor_item_t* exclude = map_get(req, 5);
        exclude != nullptr && cbor_isa_array(exclude)) {
      for (std::size_t i = 0; i < cbor_array_size(exclude); ++i) {
        cbor_item_t* entry = cbor_array_get(exclude, i);
        const auto id = bytes_of(map_get(entry, "id"));
        cbor_decref(&entry);
        // A listed credential excludes only when it belongs to the same relying party.
        if (id && credentials_.count(*id) != 0 && credentials_.at(*id).rp_id == *rp_id) {
          return reply(kErrCredentialExcluded);
        }
      }
    }
    const bool want_hmac =
        bool_of(map_get(extensions, "hmac-secret")).value_or(false) && hmac_secret;

    Credential cred;
    cred.id = random_bytes(48);
    cred.rp_id = *rp_id;
    Pkey key = generate_p256();
    cred.public_key = point_of(key.get());
    cred.hmac_secret = want_hmac;
    if (want_hmac) {
      // Two independent secrets, so the same salt gives different outputs with and without user
      // verification.
      RAND_bytes(cred.cred_random_with_uv.data(), 32);
      RAND_bytes(cred.cred_random_without_uv.data(), 32);
    }
    // The fault changes only the copy that goes into the reply; the stored public key still
    // matches the private one.
    crypto::P256Point shown = cred.public_key;
    if (fault == Fault::OffCurvePoint) shown[64] ^= 0x01;

    Bytes auth = sha256(Bytes(rp_id->begin(), rp_id->end()));
    // Bit 0x40 announces the credential data and 0x80 the extension map, so both must agree with
    // what is appended below. A verified request with hmac-secret gives 0x01 | 0x04 | 0x40 | 0x80
    // = 0xC5.
    auth.push_back(
        static_cast<std::uint8_t>(0x01 | (verified ? 0x04 : 0) | 0x40 | (want_hmac ? 0x80 : 0)));
    append_be32(auth, 0);
    auth.insert(auth.end(), kAaguid.begin(), kAaguid.end());
    // The id length in two bytes, high byte first: 48 is written as 0x00 0x30. With the 32-byte
    // hash, flags, counter, AAGUID and id, 103 bytes come before the COSE key.
    auth.push_back(static_cast<std::uint8_t>(cred.id.size() >> 8));
    auth.push_back(static_cast<std::uint8_t>(cred.id.size()));
    append(auth, cred.id);
    cbor_item_t* cose = cose_key(shown, -7, fault == Fault::SixthCoseEntry);
    append(auth, serialize(cose));
    cbor_decref(&cose);
    if (want_hmac) {
      cbor_item_t* ext = cbor_new_definite_map(1);
      put(ext, text_item("hmac-secret"), cbor_build_bool(true));
      append(auth, serialize(ext));
      cbor_decref(&ext);
    }
    impl_->keys.emplace(cred.id, std::move(key));
    credentials_.emplace(cred.id, cred);

    cbor_item_t* m = cbor_new_definite_map(3);
    put(m, int_item(1), text_item("none"));
    put(m, int_item(2), bytes_item(auth));
    put(m, int_item(3), cbor_new_definite_map(0));
    return reply(kOk, m);
  }

  // getAssertion
  const auto rp_id = text_of(map_get(req, 1));
  const auto client_hash = bytes_of(map_get(req, 2));
  if (!rp_id || !client_hash) return reply(kErrMissingParameter);
  Credential* cred = nullptr;
  // The first listed id that is stored for this relying party wins. Without an allow list nothing
  // is chosen, so the request ends in kErrNoCredentials; getInfo likewise reports "rk" as false.
  if (const cbor_item_t* allow = map_get(req, 3); allow != nullptr && cbor_isa_array(allow)) {
    for (std::size_t i = 0; i < cbor_array_size(allow) && cred == nullptr; ++i) {
      cbor_item_t* entry = cbor_array_get(allow, i);
      const auto id = bytes_of(map_get(entry, "id"));
      cbor_decref(&entry);
      if (auto it = id ? credentials_.find(*id) : credentials_.end();
          it != credentials_.end() && it->second.rp_id == *rp_id) {
        cred = &it->second;
      }
    }
  }
  if (cred == nullptr) return reply(kErrNoCredentials);

  // hmac-secret: the platform's key agreement, the encrypted salt and its MAC.
  std::optional<Bytes> encrypted_output;
  // The extension is passed over, not refused, when the credential was made without it; the
  // assertion then carries no extension output.
  if (const cbor_item_t* hs = map_get(extensions, "hmac-secret");
      hs != nullptr && cred->hmac_secret) {
    const cbor_item_t* platform_key = map_get(hs, 1);
    const auto x = bytes_of(map_get(platform_key, -2));
    const auto y = bytes_of(map_get(platform_key, -3));
    const auto salt_enc = bytes_of(map_get(hs, 2));
    const auto salt_auth = bytes_of(map_get(hs, 3));
    // The key agreement pair exists only after a clientPin request, so an assertion that uses the
    // extension must come after one.
    if (!x || !y || x->size() != 32 || y->size() != 32 || !salt_enc || !salt_auth ||
        !impl_->key_agreement) {
      return reply(kErrMissingParameter);
    }
    crypto::P256Point peer_point{};
    peer_point[0] = 0x04;
    std::copy(x->begin(), x->end(), peer_point.begin() + 1);
    std::copy(y->begin(), y->end(), peer_point.begin() + 33);
    Pkey peer = public_from_point(peer_point);
    if (!peer) return reply(kErrInvalidParameter);
    const Bytes z = ecdh_x(impl_->key_agreement.get(), peer.get());
    if (z.empty()) return reply(kErrInvalidParameter);
    Bytes hmac_key;
    Bytes aes_key;
    // Protocol 1 uses the hash of the shared secret for both jobs, while the other branch derives
    // separate MAC and AES keys from it.
    if (pin_protocol == 1) {
      hmac_key = sha256(z);
      aes_key = hmac_key;
    } else {
      hmac_key = hkdf32(z, "CTAP2 HMAC key");
      aes_key = hkdf32(z, "CTAP2 AES key");
    }
    // The MAC covers the salt as encrypted, so it is checked before anything is decrypted.
    // Protocol 1 compares only its first 16 bytes.
    Bytes expected = hmac(hmac_key, *salt_enc);
    if (pin_protocol == 1) expected.resize(16);
    if (*salt_auth != expected) return reply(kErrPinAuthInvalid);
    Bytes salt;
    if (pin_protocol == 1) {
      salt = aes_cbc(false, aes_key, Bytes(16, 0), *salt_enc);
    } else if (salt_enc->size() > 16) {
      salt = aes_cbc(false, aes_key, Bytes(salt_enc->begin(), salt_enc->begin() + 16),
                     Bytes(salt_enc->begin() + 16, salt_enc->end()));
    }
    // Also catches the empty result of a failed decryption or of input too short to hold an IV.
    if (salt.size() != 32 && salt.size() != 64) return reply(kErrInvalidParameter);
    const auto& cred_random = verified ? cred->cred_random_with_uv : cred->cred_random_without_uv;
    const Bytes key(cred_random.begin(), cred_random.end());
    // Each 32-byte salt yields its own 32-byte output, so two salts give 64 bytes in the same
    // order.
    Bytes output = hmac(key, Bytes(salt.begin(), salt.begin() + 32));
    if (salt.size() == 64) append(output, hmac(key, Bytes(salt.begin() + 32, salt.end())));
    // 16 bytes is still a whole AES block, so the shortened output encrypts normally and the
    // platform meets the wrong length only after decrypting.
    if (fault == Fault::ShortPrfOutput) output.resize(16);
    if (pin_protocol == 1) {
      encrypted_output = aes_cbc(true, aes_key, Bytes(16, 0), output);
    } else {
      Bytes iv = random_bytes(16);
      Bytes enc = aes_cbc(true, aes_key, iv, output);
      append(iv, enc);
      encrypted_output = iv;
    }
  }

  // Raised before it is written, so a credential's first assertion reports 1. The error replies
  // above leave it unchanged.
  ++cred->sign_count;
  Bytes auth = sha256(Bytes(rp_id->begin(), rp_id->end()));
  if (fault == Fault::FlipRpIdHash) auth[0] ^= 0x01;
  std::uint8_t flags = (fault == Fault::ClearUserPresent ? 0 : 0x01) | (verified ? 0x04 : 0);
  // The flag is set together with the data block added below, so the authenticator data stays well
  // formed although an assertion should not carry one.
  if (fault == Fault::AttestedInAssertion) flags |= 0x40;
  if (encrypted_output) flags |= 0x80;
  auth.push_back(flags);
  append_be32(auth, cred->sign_count);
  if (fault == Fault::AttestedInAssertion) {
    auth.insert(auth.end(), kAaguid.begin(), kAaguid.end());
    auth.push_back(static_cast<std::uint8_t>(cred->id.size() >> 8));
    auth.push_back(static_cast<std::uint8_t>(cred->id.size()));
    append(auth, cred->id);
    cbor_item_t* cose = cose_key(cred->public_key, -7, false);
    append(auth, serialize(cose));
    cbor_decref(&cose);
  }
  if (encrypted_output) {
    cbor_item_t* ext = cbor_new_definite_map(1);
    put(ext, text_item("hmac-secret"), bytes_item(*encrypted_output));
    append(auth, serialize(ext));
    cbor_decref(&ext);
  }
  if (fault == Fault::TrailingAuthData) auth.push_back(0x00);
  if (fault == Fault::LongAuthData) auth.resize(4097, 0x00);

  // The signature covers the authenticator data followed by the client data hash. The faults above
  // are already in place, so the signature matches the altered bytes and does not hide the fault
  // under test behind a second failure.
  Bytes signed_bytes = auth;
  append(signed_bytes, *client_hash);
  Bytes sig = ecdsa_sign(impl_->keys.at(cred->id).get(), signed_bytes);
  if (fault == Fault::FlipSignatureByte) sig.back() ^= 0x01;
  // A P-256 DER signature has at most 72 bytes, so this always adds at least one zero byte.
  if (fault == Fault::LongSignature) sig.resize(73, 0x00);

  Bytes answered_id = cred->id;
  // Only the reported id changes; the signature was made with the key of the credential really
  // chosen.
  if (fault == Fault::IdOutsideAllow) answered_id.back() ^= 0xFF;
  const bool with_id = fault != Fault::EmptyId;
  // The EmptyId fault leaves the whole descriptor out, so the map has to be one entry smaller.
  cbor_item_t* m = cbor_new_definite_map(with_id ? 3 : 2);
  if (with_id) {
    cbor_item_t* descriptor = cbor_new_definite_map(2);
    put(descriptor, text_item("id"), bytes_item(answered_id));
    put(descriptor, text_item("type"), text_item("public-key"));
    put(m, int_item(1), descriptor);
  }
  put(m, int_item(2), bytes_item(auth));
  put(m, int_item(3), bytes_item(sig));
  return reply(kOk, m);
}

}  // namespace vantrel::testing
