/*
 * Runs the TLS 1.3 handshake for QUIC, without records: bytes go in per encryption level, and
 * results come out as an ordered queue of events. The shared engine cuts the bytes into whole
 * messages and passes each to the client or server state machine, which parses it, appends it to
 * the transcript and moves to the next state. Signatures, Finished values and traffic secrets are
 * computed from the transcript hash, so the exact point at which a message is appended matters
 * throughout. The client begins with start(), while the server acts when a ClientHello arrives.
 * The first failure in received data is final.
 */
#include "transport/tls/handshake.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/primitives/x25519_mlkem768.hpp"

namespace vantrel::net::quic::tls {
namespace {

// These numbers go on the wire as the first byte of a message.
enum : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
};

enum : std::uint16_t {
  kExtServerName = 0,
  kExtSupportedGroups = 10,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtClientCertificateType = 19,
  kExtServerCertificateType = 20,
  kExtSupportedVersions = 43,
  kExtKeyShare = 51,
  kExtQuicTransportParameters = 57,
};

// Negotiated through the supported_versions extension; the old version field of both hellos stays
// at 0x0303.
constexpr std::uint16_t kTls13 = 0x0304;

std::unexpected<Failure> fail(Alert a, std::string text) {
  return std::unexpected(Failure{a, std::move(text)});
}

// A bounded reader over one message; every read past the end marks it broken.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  bool ok() const { return ok_; }
  // A failed read does not move the position, so a broken reader may never become empty. Loops
  // must test ok() as well, or they would not end.
  bool empty() const { return pos_ == d_.size(); }
  std::size_t left() const { return d_.size() - pos_; }
  // Reads a big-endian number of at most four bytes: 0x01 0x02 gives 0x0102. Failure yields 0,
  // which is also a valid value, so the caller must look at ok() before trusting the result.
  std::uint32_t u(int bytes) {
    if (!ok_ || left() < static_cast<std::size_t>(bytes)) {
      ok_ = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | d_[pos_++];
    return v;
  }
  // The result is a view into the message, not a copy. Anything that must outlive the handler has
  // to be copied out of it.
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok_ || left() < n) {
      ok_ = false;
      return {};
    }
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A vector with a `len_bytes`-byte length prefix.
  Reader vec(int len_bytes) { return Reader(take(u(len_bytes)), ok_); }
  std::span<const std::uint8_t> bytes(int len_bytes) { return take(u(len_bytes)); }

 private:
  Reader(std::span<const std::uint8_t> d, bool ok) : d_(d), ok_(ok) {}
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
  // Once false it stays false, so a parser can make a run of reads and test the outcome once at
  // the end.
  bool ok_ = true;
};

class Writer {
 public:
  void u(std::uint32_t v, int bytes) {
    // Sends the highest byte first and silently drops bits above the given width, so the caller
    // must pass values that fit.
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // Opens a length-prefixed block; close() fills in its length.
  std::size_t open(int len_bytes) {
    const std::size_t at = out_.size();
    // Reserves the prefix with zeros. The length is unknown until the block is closed.
    u(0, len_bytes);
    marks_.push_back({at, len_bytes});
    return at;
  }
  void close() {
    // Blocks close in reverse order of opening, so every close() needs an open() before it.
    auto [at, len_bytes] = marks_.back();
    marks_.pop_back();
    // The prefix does not count towards its own length: a two-byte prefix at offset 0 followed by
    // three bytes gives 5 - 0 - 2 = 3, stored as 00 03.
    const std::size_t len = out_.size() - at - static_cast<std::size_t>(len_bytes);
    for (int i = 0; i < len_bytes; ++i)
      out_[at + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(len >> (8 * (len_bytes - 1 - i)));
  }
  // Take the bytes once the blocks are closed; an open block still has a zero length in front of
  // it.
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
  std::vector<std::pair<std::size_t, int>> marks_;
};

// Extensions of one message, each type at most once.
struct Extensions {
  // The spans point into the message being parsed, so this must not be kept beyond the handler
  // that built it.
  std::vector<std::pair<std::uint16_t, std::span<const std::uint8_t>>> items;
  std::optional<std::span<const std::uint8_t>> find(std::uint16_t type) const {
    for (auto& [t, d] : items)
      if (t == type) return d;
    return std::nullopt;
  }
};

// Reads the two-byte total and then type, length and data for each entry. A message that ends
// before the total is malformed, not a message without extensions.
std::expected<Extensions, Failure> read_extensions(Reader& r) {
  Reader ext = r.vec(2);
  Extensions out;
  while (ext.ok() && !ext.empty()) {
    const auto type = static_cast<std::uint16_t>(ext.u(2));
    auto data = ext.bytes(2);
    // Leaves before a half-read entry can be recorded; the test after the loop reports it.
    if (!ext.ok()) break;
    if (out.find(type)) return fail(Alert::IllegalParameter, "duplicate extension");
    out.items.emplace_back(type, data);
  }
  // Both readers count: ext covers the entries, r the outer length.
  if (!ext.ok() || !r.ok()) return fail(Alert::DecodeError, "malformed extensions");
  return out;
}

// Reads a length-prefixed list that must fill d exactly. 00 04 00 01 00 02 gives {1, 2}, while a
// body of three bytes leaves one over and clears ok. An empty list passes, and callers must test
// ok before using the result.
std::vector<std::uint16_t> read_u16_list(std::span<const std::uint8_t> d, int len_bytes, bool& ok) {
  Reader r(d);
  Reader l = r.vec(len_bytes);
  std::vector<std::uint16_t> out;
  while (l.ok() && l.left() >= 2) out.push_back(static_cast<std::uint16_t>(l.u(2)));
  ok = r.ok() && l.ok() && l.empty() && r.empty();
  return out;
}

std::vector<std::uint8_t> read_u8_list(std::span<const std::uint8_t> d, bool& ok) {
  Reader r(d);
  auto b = r.bytes(1);
  ok = r.ok() && r.empty();
  return Bytes(b.begin(), b.end());
}

// Skips the type byte and the three length bytes. The message must have at least four bytes, which
// receive() guarantees, and must outlive the returned view.
std::span<const std::uint8_t> body_of(const Bytes& whole) {
  return std::span<const std::uint8_t>(whole).subspan(4);
}

// Hashes the whole transcript afresh on each call. SHA-256 fits both cipher suites accepted here,
// so the hash does not depend on the one chosen.
Hash transcript_hash(const Bytes& t) { return crypto::sha256(t); }

// Builds what CertificateVerify signs: 64 spaces, a 33-byte label, a zero byte and the 32-byte
// hash, 130 bytes in all. The label names the role, so a signature made by one side cannot pass as
// the other's.
Bytes verify_content(bool server, const Hash& th) {
  Bytes c(64, 0x20);
  const std::string_view label =
      server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  c.insert(c.end(), label.begin(), label.end());
  c.push_back(0);
  c.insert(c.end(), th.begin(), th.end());
  return c;
}

crypto::PacketCipher cipher_of(std::uint16_t suite) {
  // Everything but ChaCha20 maps to AES, including a suite not yet chosen, so suite_ must be set
  // before this is used.
  return suite == kSuiteChaCha20Poly1305Sha256 ? crypto::PacketCipher::ChaCha20Poly1305
                                               : crypto::PacketCipher::Aes128Gcm;
}

void write_message(Writer& w, std::uint8_t type, const Bytes& body) {
  w.u(type, 1);
  // The length takes three bytes, which with the type makes the four-byte header that other code
  // here adds and skips as a plain 4.
  w.u(static_cast<std::uint32_t>(body.size()), 3);
  w.raw(body);
}

// Message assembly shared by both roles: bytes arrive per level, whole messages come out.
class Engine : public Handshake {
 public:
  Engine(std::shared_ptr<const Profile> p, Bytes tp)
      : profile_(std::move(p)), own_params_(std::move(tp)) {}

  std::expected<void, Failure> receive(Level level, std::span<const std::uint8_t> data) final {
    // After a failure the state machine may have stopped halfway through a message, so further
    // input is refused.
    if (failed_) return fail(Alert::UnexpectedMessage, "handshake already failed");
    // At any moment one level is valid for incoming data. The state machines move it forward, and
    // the data is checked before it is buffered.
    if (level != expected_level_) {
      failed_ = true;
      return fail(Alert::UnexpectedMessage, "handshake data at an unexpected level");
    }
    Bytes& buf = pending_[static_cast<int>(level)];
    buf.insert(buf.end(), data.begin(), data.end());
    std::size_t used = 0;
    // A message may be split over several calls, or several may share one, so this goes on while a
    // full header is present. Header 0b 00 01 02 announces 258 bytes, and the message is handled
    // once 262 are there.
    while (buf.size() - used >= 4) {
      const std::size_t len =
          (std::size_t{buf[used + 1]} << 16) | (std::size_t{buf[used + 2]} << 8) | buf[used + 3];
      // Judged from the header alone, so an oversized message is refused without waiting for its
      // body.
      if (len > kMaxHandshakeMessage) {
        failed_ = true;
        return fail(Alert::DecodeError, "handshake message too large");
      }
      if (buf.size() - used < 4 + len) break;
      const std::uint8_t type = buf[used];
      // Header and body are copied together because the transcript covers both. The copy also
      // keeps the handlers' spans valid for the length of the call.
      Bytes whole(buf.begin() + static_cast<std::ptrdiff_t>(used),
                  buf.begin() + static_cast<std::ptrdiff_t>(used + 4 + len));
      // Must advance before the level test below, which would otherwise count the message just
      // handled as leftover data.
      used += 4 + len;
      auto r = on_message(level, type, whole);
      if (!r) {
        failed_ = true;
        return r;
      }
      // A change of level leaves nothing behind at the old one.
      if (expected_level_ != level && used != buf.size()) {
        failed_ = true;
        return fail(Alert::UnexpectedMessage, "data after the last message of a level");
      }
    }
    // Removes the handled messages in one go and keeps an unfinished tail for the next call.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    if (buf.size() > kMaxHandshakeMessage + 4) {
      failed_ = true;
      return fail(Alert::DecodeError, "handshake message too large");
    }
    return {};
  }

 protected:
  // Gets one whole message, header included. The implementation appends it to transcript_ itself,
  // because some messages are checked against the hash from before they were added.
  virtual std::expected<void, Failure> on_message(Level level, std::uint8_t type,
                                                  const Bytes& whole) = 0;

  void emit_send(Level level, Bytes data) {
    Event e;
    e.kind = Event::Kind::Send;
    e.level = level;
    e.data = std::move(data);
    events_.push_back(std::move(e));
  }
  void emit_secret(Event::Kind kind, Level level, const Secret& s) {
    Event e;
    e.kind = kind;
    e.level = level;
    e.secret = s;
    // Reads suite_, so the suite must be chosen before the first secret is announced.
    e.cipher = cipher_of(suite_);
    events_.push_back(std::move(e));
  }
  void emit_params(std::span<const std::uint8_t> tp) {
    Event e;
    e.kind = Event::Kind::PeerParameters;
    // Copies, because tp is a view into a message that is gone once the handler returns.
    e.data.assign(tp.begin(), tp.end());
    events_.push_back(std::move(e));
  }

  // Certificate (with this side's credential, or an empty list) and its CertificateVerify.
  std::expected<void, Failure> write_own_certificate(
      Writer& flight, bool server, std::span<const std::uint8_t> context,
      const std::vector<std::uint16_t>& peer_schemes) {
    Writer body;
    // The context goes back as received: the client repeats the one from the CertificateRequest,
    // and the server passes an empty one.
    body.u(static_cast<std::uint32_t>(context.size()), 1);
    body.raw(context);
    body.open(3);
    const bool have = profile_->credential != nullptr;
    if (have) {
      for (const auto& entry : profile_->credential->chain()) {
        body.open(3);
        body.raw(entry);
        body.close();
        // Every entry ends with an extension list, here an empty one.
        body.u(0, 2);
      }
    }
    body.close();
    write_message(flight, kCertificate, body.bytes());
    // The flight may already hold earlier messages that are in the transcript, so only its tail is
    // added: the body plus its four header bytes.
    transcript_.insert(transcript_.end(),
                       flight.bytes().end() - static_cast<std::ptrdiff_t>(body.bytes().size() + 4),
                       flight.bytes().end());
    // An empty list has no key to prove, so no CertificateVerify follows it.
    if (!have) return {};
    std::optional<std::uint16_t> scheme;
    // Walks the peer's list in order, so the peer's preference decides among the schemes this
    // credential supports.
    for (auto s : peer_schemes)
      if (profile_->credential->supports(s)) {
        scheme = s;
        break;
      }
    if (!scheme) return fail(Alert::HandshakeFailure, "no signature scheme in common");
    // The signature covers the transcript up to and including Certificate, which is why that
    // message was appended first.
    auto sig =
        profile_->credential->sign(*scheme, verify_content(server, transcript_hash(transcript_)));
    if (!sig) return fail(sig.error(), "signing failed");
    Writer cv;
    cv.u(*scheme, 2);
    cv.open(2);
    cv.raw(*sig);
    cv.close();
    // Built apart from the flight so that the same bytes can go to both the transcript and the
    // flight.
    Writer msg;
    write_message(msg, kCertificateVerify, cv.bytes());
    transcript_.insert(transcript_.end(), msg.bytes().begin(), msg.bytes().end());
    flight.raw(msg.bytes());
    return {};
  }

  // Returns the entries as copies. An empty list is not an error here; each caller decides what it
  // means for its role.
  std::expected<std::vector<Bytes>, Failure> read_certificate(
      const Bytes& whole, std::span<const std::uint8_t> context) {
    Reader r(body_of(whole));
    auto ctx = r.bytes(1);
    // A failed read gives an empty context, which can equal an expected empty one. The reader test
    // after the loop catches that case.
    bool same = ctx.size() == context.size();
    for (std::size_t i = 0; same && i < ctx.size(); ++i) same = ctx[i] == context[i];
    if (!same) return fail(Alert::IllegalParameter, "certificate request context differs");
    Reader list = r.vec(3);
    std::vector<Bytes> chain;
    while (list.ok() && !list.empty()) {
      auto data = list.bytes(3);
      (void)list.bytes(2);  // per-entry extensions are not used
      if (!list.ok()) break;
      if (data.empty()) return fail(Alert::DecodeError, "empty certificate entry");
      chain.emplace_back(data.begin(), data.end());
    }
    if (!list.ok() || !r.ok() || !r.empty())
      return fail(Alert::DecodeError, "malformed Certificate");
    return chain;
  }

  // Verifies against the stored chain and type, so Certificate must have been handled before. The
  // caller appends this message afterwards, since a signature cannot cover itself.
  std::expected<void, Failure> check_verify(const Bytes& whole, bool peer_is_server) {
    Reader r(body_of(whole));
    const auto scheme = static_cast<std::uint16_t>(r.u(2));
    auto sig = r.bytes(2);
    if (!r.ok() || !r.empty()) return fail(Alert::DecodeError, "malformed CertificateVerify");
    const auto schemes = profile_->peer_check->schemes();
    // The same schemes() list was sent to the peer, in ClientHello or CertificateRequest, so
    // anything outside it was not offered.
    if (std::ranges::find(schemes, scheme) == schemes.end())
      return fail(Alert::IllegalParameter, "signature scheme not offered");
    // The transcript up to and including the Certificate message.
    auto id = profile_->peer_check->verify(
        peer_type_, peer_chain_, scheme,
        verify_content(peer_is_server, transcript_hash(transcript_)), sig);
    if (!id) return fail(id.error(), "peer credential refused");
    peer_ = *id;
    return {};
  }

  // Computes the MAC with the sender's own handshake secret over everything before this message.
  // The caller must append the result to the transcript before taking the next hash.
  Bytes finished_message(const Secret& traffic) {
    const Hash mac = finished_mac(traffic, transcript_hash(transcript_));
    Writer w;
    write_message(w, kFinished, Bytes(mac.begin(), mac.end()));
    return std::move(w.bytes());
  }

  // Needs the secret of the side that sent the message, and a transcript that does not contain it
  // yet.
  std::expected<void, Failure> check_finished(const Bytes& whole, const Secret& traffic) {
    const Hash mac = finished_mac(traffic, transcript_hash(transcript_));
    if (whole.size() != 4 + mac.size()) return fail(Alert::DecodeError, "malformed Finished");
    // Compares in constant time, so that timing does not reveal how many bytes of the MAC matched.
    if (!crypto::constant_time_eq(std::span(whole).subspan(4), mac))
      return fail(Alert::DecryptError, "Finished does not verify");
    return {};
  }

  std::shared_ptr<const Profile> profile_;
  // Sent in ClientHello by the client and in EncryptedExtensions by the server, where the
  // exchange_parameters hook may replace it first.
  Bytes own_params_;
  // The handshake messages of both sides with their headers, in the order in which they count for
  // the hash. Both peers must build identical bytes, or signatures and Finished fail.
  Bytes transcript_;
  // Unfinished input, one buffer per level, indexed by the level's number.
  std::array<Bytes, 3> pending_;
  Level expected_level_ = Level::Initial;
  bool failed_ = false;
  KeySchedule schedule_;
  Secret client_hs_, server_hs_;
  // Says how the peer's chain is to be read. X.509 applies unless the certificate type extensions
  // settle on raw public keys.
  CertificateType peer_type_ = CertificateType::X509;
  std::vector<Bytes> peer_chain_;
};

bool offers_type(const Extensions& ext, std::uint16_t type_ext, CertificateType want,
                 bool& malformed) {
  auto d = ext.find(type_ext);
  // Without the extension a peer is taken to support X.509 and nothing else.
  if (!d) return want == CertificateType::X509;
  bool ok = false;
  auto types = read_u8_list(*d, ok);
  if (!ok) {
    // Set on error but never cleared, so a caller can make several calls and test the flag once.
    malformed = true;
    return false;
  }
  return std::ranges::find(types, static_cast<std::uint8_t>(want)) != types.end();
}

// ---------------------------------------------------------------------------------------------

class ClientEngine final : public Engine {
 public:
  using Engine::Engine;

  // Must run before any data is received: it makes the key pair, sends ClientHello and starts the
  // transcript. Profile gaps are reported here, before anything goes out.
  std::expected<void, Failure> start() override {
    if (profile_->groups.empty()) return fail(Alert::InternalError, "no key-exchange group");
    if (!profile_->peer_check) return fail(Alert::InternalError, "client without a peer check");
    // A key share is made for the first group alone. The others are merely listed as supported,
    // and since no HelloRetryRequest is handled, the server has to accept this first one.
    group_ = profile_->groups.front();
    Bytes share;
    if (group_ == kGroupX25519MlKem768) {
      auto k = crypto::hybrid_client_key();
      if (!k) return fail(Alert::InternalError, "random source failed");
      // Copies the public part before the whole key is moved into hybrid_, which keeps the private
      // part until ServerHello arrives.
      share = k->share;
      hybrid_ = std::move(*k);
    } else if (group_ == kGroupX25519) {
      auto k = crypto::x25519_generate();
      if (!k) return fail(Alert::InternalError, "random source failed");
      share.assign(k->public_key.begin(), k->public_key.end());
      x25519_ = std::move(*k);
    } else {
      return fail(Alert::InternalError, "unsupported key-exchange group");
    }
    std::array<std::uint8_t, 32> random{};
    if (!crypto::random_fill(random)) return fail(Alert::InternalError, "random source failed");

    Writer b;
    b.u(0x0303, 2);
    b.raw(random);
    b.u(0, 1);  // no legacy session id: QUIC has no middlebox compatibility mode
    // The byte length of the two suites that follow, two bytes each.
    b.u(4, 2);
    b.u(kSuiteAes128GcmSha256, 2);
    b.u(kSuiteChaCha20Poly1305Sha256, 2);
    // One compression method, the null method, which is the value the server side insists on.
    b.u(1, 1);
    b.u(0, 1);
    b.open(2);  // extensions
    if (!profile_->server_name.empty()) {
      b.u(kExtServerName, 2);
      // Three nested lengths: the extension, the list of names and the name itself. The zero
      // between them marks a host name.
      b.open(2);
      b.open(2);
      b.u(0, 1);
      b.open(2);
      b.raw(profile_->server_name);
      b.close();
      b.close();
      b.close();
    }
    b.u(kExtSupportedVersions, 2);
    b.open(2);
    // This list has a one-byte length, unlike the two-byte lists of the other extensions.
    b.open(1);
    b.u(kTls13, 2);
    b.close();
    b.close();
    b.u(kExtSupportedGroups, 2);
    b.open(2);
    b.open(2);
    for (auto g : profile_->groups) b.u(g, 2);
    b.close();
    b.close();
    b.u(kExtKeyShare, 2);
    b.open(2);
    b.open(2);
    b.u(group_, 2);
    // With a 32-byte X25519 share the entry takes 2 + 2 + 32 = 36 bytes, so the list length is 36
    // and the extension length 38.
    b.open(2);
    b.raw(share);
    b.close();
    b.close();
    b.close();
    b.u(kExtSignatureAlgorithms, 2);
    b.open(2);
    b.open(2);
    // check_verify() later holds the server's choice against this same list.
    for (auto s : profile_->peer_check->schemes()) b.u(s, 2);
    b.close();
    b.close();
    b.u(kExtAlpn, 2);
    b.open(2);
    b.open(2);
    for (const auto& a : profile_->alpns) {
      // The length is a single byte, so a protocol name can have at most 255 bytes.
      b.u(static_cast<std::uint32_t>(a.size()), 1);
      b.raw(a);
    }
    b.close();
    b.close();
    if (profile_->certificate_type == CertificateType::RawPublicKey) {
      // Offers raw public keys as the only type in both directions, leaving the server no X.509
      // fallback to choose.
      for (auto ext : {kExtClientCertificateType, kExtServerCertificateType}) {
        b.u(ext, 2);
        b.open(2);
        b.u(1, 1);
        b.u(static_cast<std::uint8_t>(CertificateType::RawPublicKey), 1);
        b.close();
      }
    }
    b.u(kExtQuicTransportParameters, 2);
    b.open(2);
    b.raw(own_params_);
    b.close();
    // Closes the extensions block opened before the server name.
    b.close();

    Writer msg;
    write_message(msg, kClientHello, b.bytes());
    // Assigns rather than appends: ClientHello is the first message in the transcript.
    transcript_ = msg.bytes();
    emit_send(Level::Initial, msg.bytes());
    return {};
  }

 private:
  // The order in which the server's messages are accepted. CertificateOrRequest exists because the
  // request is optional.
  enum class State {
    ServerHello,
    EncryptedExtensions,
    CertificateOrRequest,
    Certificate,
    CertificateVerify,
    Finished,
    Done
  };

  // The level is ignored since receive() has already checked it. Each state accepts its own
  // message type, which also rules out repeated and skipped messages.
  std::expected<void, Failure> on_message(Level, std::uint8_t type, const Bytes& whole) override {
    switch (state_) {
      case State::ServerHello:
        if (type != kServerHello) return fail(Alert::UnexpectedMessage, "expected ServerHello");
        return on_server_hello(whole);
      case State::EncryptedExtensions:
        if (type != kEncryptedExtensions)
          return fail(Alert::UnexpectedMessage, "expected EncryptedExtensions");
        return on_encrypted_extensions(whole);
      case State::CertificateOrRequest:
        // A request moves the state to Certificate, so a second one is refused. Without a request,
        // the message has to be the Certificate itself.
        if (type == kCertificateRequest) return on_certificate_request(whole);
        [[fallthrough]];
      case State::Certificate:
        if (type != kCertificate) return fail(Alert::UnexpectedMessage, "expected Certificate");
        return on_certificate(whole);
      case State::CertificateVerify:
        if (type != kCertificateVerify)
          return fail(Alert::UnexpectedMessage, "expected CertificateVerify");
        if (auto r = check_verify(whole, true); !r) return r;
        // Appended after the check, because the signature covers the transcript without this
        // message, while Finished covers it too.
        transcript_.insert(transcript_.end(), whole.begin(), whole.end());
        state_ = State::Finished;
        return {};
      case State::Finished:
        if (type != kFinished) return fail(Alert::UnexpectedMessage, "expected Finished");
        return on_finished(whole);
      case State::Done:
        // A ticket is dropped without being parsed or added to the transcript; the application
        // secrets are already fixed.
        if (type == kNewSessionTicket) return {};  // tickets are never used
        return fail(Alert::UnexpectedMessage, "unexpected post-handshake message");
    }
    return fail(Alert::InternalError, "bad state");
  }

  // Validates every field before any state changes, then derives the handshake secrets and moves
  // to the Handshake level.
  std::expected<void, Failure> on_server_hello(const Bytes& whole) {
    Reader r(body_of(whole));
    (void)r.u(2);
    auto random = r.take(32);
    (void)r.bytes(1);
    const auto suite = static_cast<std::uint16_t>(r.u(2));
    const auto compression = r.u(1);
    auto ext = read_extensions(r);
    // Tested before any field is used: after a short read the values above are zeros and empty
    // spans.
    if (!r.ok() || !r.empty()) return fail(Alert::DecodeError, "malformed ServerHello");
    if (!ext) return std::unexpected(ext.error());
    // A HelloRetryRequest has the form of a ServerHello and is recognised by this fixed random
    // value.
    static constexpr std::array<std::uint8_t, 32> kHrr = {
        0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
        0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
        0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
    if (std::ranges::equal(random, kHrr))
      return fail(Alert::HandshakeFailure, "HelloRetryRequest is not supported");
    if (suite != kSuiteAes128GcmSha256 && suite != kSuiteChaCha20Poly1305Sha256)
      return fail(Alert::IllegalParameter, "cipher suite not offered");
    if (compression != 0) return fail(Alert::IllegalParameter, "compression");
    auto sv = ext->find(kExtSupportedVersions);
    // The server names one version, not a list, so the extension is exactly two bytes: 03 04.
    if (!sv || sv->size() != 2 || ((*sv)[0] << 8 | (*sv)[1]) != kTls13)
      return fail(Alert::ProtocolVersion, "server did not select TLS 1.3");
    auto ks = ext->find(kExtKeyShare);
    if (!ks) return fail(Alert::MissingExtension, "no key share");
    Reader kr(*ks);
    const auto group = static_cast<std::uint16_t>(kr.u(2));
    auto share = kr.bytes(2);
    if (!kr.ok() || !kr.empty()) return fail(Alert::DecodeError, "malformed key share");
    // A share for another group could not be combined with the private key kept from start().
    if (group != group_) return fail(Alert::IllegalParameter, "key share of another group");
    // The remaining extensions belong in EncryptedExtensions, so one that appears here is an error
    // even if the client offered it.
    for (auto& [t, d] : ext->items)
      if (t != kExtSupportedVersions && t != kExtKeyShare)
        return fail(Alert::UnsupportedExtension, "unexpected ServerHello extension");

    // Set before the secrets are emitted, as each of those events carries the cipher derived from
    // it.
    suite_ = suite;
    transcript_.insert(transcript_.end(), whole.begin(), whole.end());
    if (group_ == kGroupX25519MlKem768) {
      auto secret = crypto::hybrid_client_decapsulate(*hybrid_, share);
      // The private key is dropped right after its single use, whether or not the decapsulation
      // worked.
      hybrid_.reset();
      if (!secret) return fail(Alert::IllegalParameter, "bad hybrid key share");
      schedule_ = KeySchedule::from_shared(secret->view());
    } else {
      // first<32>() below requires this length.
      if (share.size() != 32) return fail(Alert::IllegalParameter, "bad X25519 key share");
      auto secret = crypto::x25519_agree(x25519_->secret.view(), share.first<32>());
      x25519_.reset();
      if (!secret) return fail(Alert::IllegalParameter, "bad X25519 key share");
      schedule_ = KeySchedule::from_shared(secret->view());
    }
    // Covers ClientHello and ServerHello, the point at which both sides derive their handshake
    // secrets.
    const Hash th = transcript_hash(transcript_);
    client_hs_ = schedule_.client_handshake(th);
    server_hs_ = schedule_.server_handshake(th);
    // The client receives with the server's secret and sends with its own; the server engine
    // announces them the other way round.
    emit_secret(Event::Kind::RxSecret, Level::Handshake, server_hs_);
    emit_secret(Event::Kind::TxSecret, Level::Handshake, client_hs_);
    expected_level_ = Level::Handshake;
    state_ = State::EncryptedExtensions;
    return {};
  }

  std::expected<void, Failure> on_encrypted_extensions(const Bytes& whole) {
    Reader r(body_of(whole));
    auto ext = read_extensions(r);
    if (!r.ok() || !r.empty()) return fail(Alert::DecodeError, "malformed EncryptedExtensions");
    if (!ext) return std::unexpected(ext.error());
    auto alpn = ext->find(kExtAlpn);
    if (!alpn) return fail(Alert::NoApplicationProtocol, "server chose no application protocol");
    Reader ar(*alpn);
    Reader list = ar.vec(2);
    auto name = list.bytes(1);
    // The answer must hold exactly one name, and not an empty one.
    if (!ar.ok() || !ar.empty() || !list.ok() || !list.empty() || name.empty())
      return fail(Alert::DecodeError, "malformed ALPN");
    const std::string chosen(name.begin(), name.end());
    if (std::ranges::find(profile_->alpns, chosen) == profile_->alpns.end())
      return fail(Alert::NoApplicationProtocol, "server chose a protocol not offered");
    alpn_ = chosen;
    auto tp = ext->find(kExtQuicTransportParameters);
    if (!tp) return fail(Alert::MissingExtension, "no QUIC transport parameters");
    peer_type_ = CertificateType::X509;
    own_type_ = CertificateType::X509;
    if (profile_->certificate_type == CertificateType::RawPublicKey) {
      auto st = ext->find(kExtServerCertificateType);
      auto ct = ext->find(kExtClientCertificateType);
      // The server's type must be present and be a single byte of 2, the raw public key type. The
      // client's type may be absent, but if present it must be 2 as well.
      if (!st || st->size() != 1 || (*st)[0] != 2 || (ct && (ct->size() != 1 || (*ct)[0] != 2)))
        return fail(Alert::UnsupportedCertificate, "server does not use raw public keys");
      peer_type_ = CertificateType::RawPublicKey;
      // Without an answer for the client's type the default X.509 applies. on_finished() compares
      // this with the credential's real type if one is requested.
      own_type_ = ct ? CertificateType::RawPublicKey : CertificateType::X509;
    }
    transcript_.insert(transcript_.end(), whole.begin(), whole.end());
    // Announced before the server has proved its identity. The Complete event follows only after
    // its certificate and Finished have been checked.
    emit_params(*tp);
    state_ = State::CertificateOrRequest;
    return {};
  }

  std::expected<void, Failure> on_certificate_request(const Bytes& whole) {
    Reader r(body_of(whole));
    auto ctx = r.bytes(1);
    auto ext = read_extensions(r);
    if (!r.ok() || !r.empty()) return fail(Alert::DecodeError, "malformed CertificateRequest");
    if (!ext) return std::unexpected(ext.error());
    auto sa = ext->find(kExtSignatureAlgorithms);
    if (!sa)
      return fail(Alert::MissingExtension, "CertificateRequest without signature algorithms");
    bool ok = false;
    // Kept in the server's order, which later decides the scheme of the client's signature.
    request_schemes_ = read_u16_list(*sa, 2, ok);
    if (!ok) return fail(Alert::DecodeError, "malformed signature algorithms");
    // Copied because it must be repeated in the client's Certificate, long after this message is
    // gone.
    request_context_.assign(ctx.begin(), ctx.end());
    requested_ = true;
    transcript_.insert(transcript_.end(), whole.begin(), whole.end());
    state_ = State::Certificate;
    return {};
  }

  std::expected<void, Failure> on_certificate(const Bytes& whole) {
    // A server's Certificate answers no request, so its context must be empty.
    auto chain = read_certificate(whole, {});
    if (!chain) return std::unexpected(chain.error());
    if (chain->empty()) return fail(Alert::DecodeError, "server sent no certificate");
    peer_chain_ = std::move(*chain);
    transcript_.insert(transcript_.end(), whole.begin(), whole.end());
    state_ = State::CertificateVerify;
    return {};
  }

  // Checks the server's Finished, derives the application secrets and answers with the client's
  // last flight. Nothing is emitted until all of that has succeeded.
  std::expected<void, Failure> on_finished(const Bytes& whole) {
    if (auto r = check_finished(whole, server_hs_); !r) return r;
    transcript_.insert(transcript_.end(), whole.begin(), whole.end());
    // The application secrets cover the transcript up to the server's Finished. Hashing after the
    // client's own messages are added would give secrets the server does not share.
    const Hash th = transcript_hash(transcript_);
    const Secret client_ap = schedule_.client_application(th);
    const Secret server_ap = schedule_.server_application(th);
    Writer flight;
    if (requested_) {
      // A missing credential is allowed: an empty Certificate is sent, and the server decides
      // whether that is enough.
      if (profile_->credential && profile_->credential->type() != own_type_)
        return fail(Alert::UnsupportedCertificate, "own credential of the wrong type");
      if (auto r = write_own_certificate(flight, false, request_context_, request_schemes_); !r)
        return r;
    }
    // Must follow write_own_certificate(), because this MAC also covers the certificate messages
    // added there.
    Bytes fin = finished_message(client_hs_);
    transcript_.insert(transcript_.end(), fin.begin(), fin.end());
    flight.raw(fin);
    emit_secret(Event::Kind::RxSecret, Level::Application, server_ap);
    emit_secret(Event::Kind::TxSecret, Level::Application, client_ap);
    // The flight still goes out at the Handshake level, although the application secrets have
    // already been announced.
    emit_send(Level::Handshake, std::move(flight.bytes()));
    events_.push_back(Event{Event::Kind::Complete, Level::Application, {}, {}, cipher_of(suite_)});
    complete_ = true;
    expected_level_ = Level::Application;
    state_ = State::Done;
    return {};
  }

  State state_ = State::ServerHello;
  // Of the two keys, the one matching group_ is filled by start() and emptied by
  // on_server_hello().
  std::optional<crypto::HybridClientKey> hybrid_;
  std::optional<crypto::X25519KeyPair> x25519_;
  CertificateType own_type_ = CertificateType::X509;
  bool requested_ = false;
  Bytes request_context_;
  std::vector<std::uint16_t> request_schemes_;
};

// ---------------------------------------------------------------------------------------------

class ServerEngine final : public Engine {
 public:
  using Engine::Engine;
  // The server has nothing to send first; its work begins in on_client_hello().
  std::expected<void, Failure> start() override { return {}; }

 private:
  // The two certificate states are entered only if the server asked for a client certificate.
  // Otherwise ClientHello leads straight to Finished.
  enum class State { ClientHello, Certificate, CertificateVerify, Finished, Done };

  std::expected<void, Failure> on_message(Level, std::uint8_t type, const Bytes& whole) override {
    switch (state_) {
      case State::ClientHello:
        if (type != kClientHello) return fail(Alert::UnexpectedMessage, "expected ClientHello");
        return on_client_hello(whole);
      case State::Certificate: {
        if (type != kCertificate) return fail(Alert::UnexpectedMessage, "expected Certificate");
        // The expected context is empty because the CertificateRequest was sent with an empty one.
        auto chain = read_certificate(whole, {});
        if (!chain) return std::unexpected(chain.error());
        transcript_.insert(transcript_.end(), whole.begin(), whole.end());
        if (chain->empty()) {
          if (profile_->request_client_certificate && profile_->peer_check)
            return fail(Alert::CertificateRequired, "client sent no certificate");
          state_ = State::Finished;
          return {};
        }
        peer_chain_ = std::move(*chain);
        state_ = State::CertificateVerify;
        return {};
      }
      case State::CertificateVerify:
        if (type != kCertificateVerify)
          return fail(Alert::UnexpectedMessage, "expected CertificateVerify");
        if (auto r = check_verify(whole, false); !r) return r;
        transcript_.insert(transcript_.end(), whole.begin(), whole.end());
        state_ = State::Finished;
        return {};
      case State::Finished:
        if (type != kFinished) return fail(Alert::UnexpectedMessage, "expected Finished");
        // Checked with the client's handshake secret, before the message itself joins the
        // transcript.
        if (auto r = check_finished(whole, client_hs_); !r) return r;
        transcript_.insert(transcript_.end(), whole.begin(), whole.end());
        events_.push_back(
            Event{Event::Kind::Complete, Level::Application, {}, {}, cipher_of(suite_)});
        // The server is complete only here, a step after it announced its application secrets,
        // since the client's Finished is what confirms the exchange.
        complete_ = true;
        expected_level_ = Level::Application;
        state_ = State::Done;
        return {};
      case State::Done:
        return fail(Alert::UnexpectedMessage, "unexpected post-handshake message");
    }
    return fail(Alert::InternalError, "bad state");
  }

  // Does the server's whole first turn: it chooses the parameters, answers with ServerHello and
  // sends everything up to its Finished. The fields are parsed in wire order, and the transcript
  // is first touched once the negotiation has succeeded.
  std::expected<void, Failure> on_client_hello(const Bytes& whole) {
    Reader r(body_of(whole));
    (void)r.u(2);
    (void)r.take(32);
    // Returned unchanged in ServerHello, which is why its view must stay valid to the end of this
    // method.
    auto session_id = r.bytes(1);
    Reader suites_r = r.vec(2);
    std::vector<std::uint16_t> suites;
    while (suites_r.ok() && suites_r.left() >= 2)
      suites.push_back(static_cast<std::uint16_t>(suites_r.u(2)));
    auto compression = r.bytes(1);
    auto ext = read_extensions(r);
    // An odd number of bytes in the suite list leaves one unread and is caught here as well.
    if (!r.ok() || !r.empty() || !suites_r.ok() || !suites_r.empty() || session_id.size() > 32)
      return fail(Alert::DecodeError, "malformed ClientHello");
    if (!ext) return std::unexpected(ext.error());
    if (compression.size() != 1 || compression[0] != 0)
      return fail(Alert::IllegalParameter, "compression");

    auto sv = ext->find(kExtSupportedVersions);
    bool ok = false;
    if (!sv) return fail(Alert::ProtocolVersion, "client does not offer TLS 1.3");
    Reader svr(*sv);
    Reader versions = svr.vec(1);
    // The client may list several versions in any order; finding TLS 1.3 among them is enough.
    bool tls13 = false;
    while (versions.ok() && versions.left() >= 2) tls13 |= versions.u(2) == kTls13;
    if (!svr.ok() || !svr.empty() || !versions.empty())
      return fail(Alert::DecodeError, "malformed supported versions");
    if (!tls13) return fail(Alert::ProtocolVersion, "client does not offer TLS 1.3");

    // The server's order decides, with AES first. A suite_ of zero means that none has been chosen
    // yet, so a second match does not replace the first.
    for (auto s : {kSuiteAes128GcmSha256, kSuiteChaCha20Poly1305Sha256})
      if (!suite_ && std::ranges::find(suites, s) != suites.end()) suite_ = s;
    if (!suite_) return fail(Alert::HandshakeFailure, "no cipher suite in common");

    // Key share: the first group of ours for which the client sent a share. Without one the
    // handshake fails: there is no HelloRetryRequest.
    auto ks = ext->find(kExtKeyShare);
    if (!ks) return fail(Alert::HandshakeFailure, "no key share");
    Reader ksr(*ks);
    Reader shares = ksr.vec(2);
    std::vector<std::pair<std::uint16_t, std::span<const std::uint8_t>>> offered;
    while (shares.ok() && !shares.empty()) {
      const auto g = static_cast<std::uint16_t>(shares.u(2));
      auto d = shares.bytes(2);
      if (shares.ok()) offered.emplace_back(g, d);
    }
    if (!shares.ok() || !ksr.ok() || !ksr.empty())
      return fail(Alert::DecodeError, "malformed key share");
    std::optional<std::span<const std::uint8_t>> share;
    for (auto g : profile_->groups) {
      for (auto& [og, d] : offered)
        if (og == g) {
          group_ = g;
          share = d;
          break;
        }
      // The break above leaves only the inner loop; this one stops a less preferred group from
      // replacing the match.
      if (share) break;
    }
    if (!share) return fail(Alert::HandshakeFailure, "no key share of an accepted group");

    auto sa = ext->find(kExtSignatureAlgorithms);
    if (!sa) return fail(Alert::MissingExtension, "no signature algorithms");
    // Kept for write_own_certificate(), which takes the first scheme in it that the credential
    // supports.
    client_schemes_ = read_u16_list(*sa, 2, ok);
    if (!ok) return fail(Alert::DecodeError, "malformed signature algorithms");

    auto alpn = ext->find(kExtAlpn);
    if (!alpn) return fail(Alert::NoApplicationProtocol, "no application protocol offered");
    Reader ar(*alpn);
    Reader list = ar.vec(2);
    std::vector<std::string> names;
    while (list.ok() && !list.empty()) {
      auto n = list.bytes(1);
      if (list.ok()) names.emplace_back(n.begin(), n.end());
    }
    if (!ar.ok() || !ar.empty() || !list.ok()) return fail(Alert::DecodeError, "malformed ALPN");
    // The server's own order decides here too, and an empty alpn_ stands for no choice so far.
    for (const auto& mine : profile_->alpns)
      if (alpn_.empty() && std::ranges::find(names, mine) != names.end()) alpn_ = mine;
    if (alpn_.empty())
      return fail(Alert::NoApplicationProtocol, "no application protocol in common");

    auto tp = ext->find(kExtQuicTransportParameters);
    if (!tp) return fail(Alert::MissingExtension, "no QUIC transport parameters");

    const bool rpk = profile_->certificate_type == CertificateType::RawPublicKey;
    if (rpk) {
      bool malformed = false;
      const bool server_rpk =
          offers_type(*ext, kExtServerCertificateType, CertificateType::RawPublicKey, malformed);
      const bool client_rpk =
          offers_type(*ext, kExtClientCertificateType, CertificateType::RawPublicKey, malformed);
      if (malformed) return fail(Alert::DecodeError, "malformed certificate types");
      // The client's type matters only if a certificate will be requested from it, so a client
      // that leaves it out can still connect otherwise.
      if (!server_rpk || (profile_->request_client_certificate && !client_rpk))
        return fail(Alert::UnsupportedCertificate, "client does not take raw public keys");
      peer_type_ = CertificateType::RawPublicKey;
    }

    // Shared secret and ServerHello.
    transcript_.insert(transcript_.end(), whole.begin(), whole.end());
    Bytes server_share;
    std::optional<KeySchedule> schedule;
    if (group_ == kGroupX25519MlKem768) {
      // Yields both the share to send back and the shared secret in a single step, so no server
      // key has to be kept.
      auto res = crypto::hybrid_server_encapsulate(*share);
      if (!res) return fail(Alert::IllegalParameter, "bad hybrid key share");
      server_share = std::move(res->share);
      schedule = KeySchedule::from_shared(res->secret.view());
    } else {
      if (share->size() != 32) return fail(Alert::IllegalParameter, "bad X25519 key share");
      auto kp = crypto::x25519_generate();
      if (!kp) return fail(Alert::InternalError, "random source failed");
      auto secret = crypto::x25519_agree(kp->secret.view(), share->first<32>());
      if (!secret) return fail(Alert::IllegalParameter, "bad X25519 key share");
      server_share.assign(kp->public_key.begin(), kp->public_key.end());
      schedule = KeySchedule::from_shared(secret->view());
    }
    schedule_ = *schedule;
    // With the hook set, the client's parameters go through it and the answer becomes this side's
    // own. Without it, the constructor's parameters are used and the client's go out as an event.
    // This must precede EncryptedExtensions, which carries the result.
    if (exchange_parameters) {
      auto own = exchange_parameters(*tp);
      if (!own) return fail(own.error(), "transport parameters refused");
      own_params_ = std::move(*own);
    } else {
      emit_params(*tp);
    }

    std::array<std::uint8_t, 32> random{};
    if (!crypto::random_fill(random)) return fail(Alert::InternalError, "random source failed");
    Writer sh;
    sh.u(0x0303, 2);
    sh.raw(random);
    sh.u(static_cast<std::uint32_t>(session_id.size()), 1);
    sh.raw(session_id);
    sh.u(suite_, 2);
    sh.u(0, 1);
    sh.open(2);
    sh.u(kExtSupportedVersions, 2);
    // A fixed length of 2, because ServerHello names one version instead of a list.
    sh.u(2, 2);
    sh.u(kTls13, 2);
    sh.u(kExtKeyShare, 2);
    sh.open(2);
    sh.u(group_, 2);
    sh.open(2);
    sh.raw(server_share);
    sh.close();
    sh.close();
    sh.close();
    Writer shm;
    write_message(shm, kServerHello, sh.bytes());
    transcript_.insert(transcript_.end(), shm.bytes().begin(), shm.bytes().end());
    // Sent at the Initial level, since the client needs this message before it can derive the
    // handshake secrets.
    emit_send(Level::Initial, shm.bytes());

    const Hash th = transcript_hash(transcript_);
    client_hs_ = schedule_.client_handshake(th);
    server_hs_ = schedule_.server_handshake(th);
    emit_secret(Event::Kind::TxSecret, Level::Handshake, server_hs_);
    emit_secret(Event::Kind::RxSecret, Level::Handshake, client_hs_);

    // EncryptedExtensions, CertificateRequest, Certificate, CertificateVerify, Finished.
    Writer flight;
    {
      Writer ee;
      ee.open(2);
      ee.u(kExtAlpn, 2);
      ee.open(2);
      ee.open(2);
      ee.u(static_cast<std::uint32_t>(alpn_.size()), 1);
      ee.raw(alpn_);
      ee.close();
      ee.close();
      if (rpk) {
        // Answers with a single byte of 2, the raw public key type, and no list length in front.
        // The client's type is added only if a certificate will be requested.
        ee.u(kExtServerCertificateType, 2);
        ee.u(1, 2);
        ee.u(2, 1);
        if (profile_->request_client_certificate) {
          ee.u(kExtClientCertificateType, 2);
          ee.u(1, 2);
          ee.u(2, 1);
        }
      }
      ee.u(kExtQuicTransportParameters, 2);
      ee.open(2);
      ee.raw(own_params_);
      ee.close();
      ee.close();
      write_message(flight, kEncryptedExtensions, ee.bytes());
    }
    if (profile_->request_client_certificate && profile_->peer_check) {
      Writer cr;
      // An empty request context, which the client's Certificate must repeat.
      cr.u(0, 1);
      cr.open(2);
      cr.u(kExtSignatureAlgorithms, 2);
      cr.open(2);
      cr.open(2);
      for (auto s : profile_->peer_check->schemes()) cr.u(s, 2);
      cr.close();
      cr.close();
      cr.close();
      write_message(flight, kCertificateRequest, cr.bytes());
    }
    // Adds the messages written so far in one go. write_own_certificate() appends its own two, so
    // doing this after it would count them twice.
    transcript_.insert(transcript_.end(), flight.bytes().begin(), flight.bytes().end());
    if (!profile_->credential) return fail(Alert::InternalError, "server without a credential");
    if (auto r = write_own_certificate(flight, true, {}, client_schemes_); !r) return r;
    // Made after the certificate messages joined the transcript, because the MAC has to cover
    // them.
    Bytes fin = finished_message(server_hs_);
    transcript_.insert(transcript_.end(), fin.begin(), fin.end());
    flight.raw(fin);
    emit_send(Level::Handshake, std::move(flight.bytes()));

    // Taken right after the server's Finished, the same point the client uses, so both derive
    // equal application secrets. The client's later messages do not change them.
    const Hash th_sf = transcript_hash(transcript_);
    emit_secret(Event::Kind::TxSecret, Level::Application, schedule_.server_application(th_sf));
    emit_secret(Event::Kind::RxSecret, Level::Application, schedule_.client_application(th_sf));
    // From here on Initial data is refused; the client's remaining messages arrive at the
    // Handshake level.
    expected_level_ = Level::Handshake;
    // Must use the same condition as the CertificateRequest above, or the server would wait for a
    // certificate it never asked for.
    state_ = profile_->request_client_certificate && profile_->peer_check ? State::Certificate
                                                                          : State::Finished;
    return {};
  }

  State state_ = State::ClientHello;
  std::vector<std::uint16_t> client_schemes_;
};

}  // namespace

// Nothing is sent until start() is called on the result. The parameters are the ones that go into
// ClientHello.
std::unique_ptr<Handshake> Handshake::client(std::shared_ptr<const Profile> profile,
                                             Bytes transport_parameters) {
  return std::unique_ptr<Handshake>(
      new ClientEngine(std::move(profile), std::move(transport_parameters)));
}

// The parameters given here are replaced during the ClientHello if exchange_parameters is set.
std::unique_ptr<Handshake> Handshake::server(std::shared_ptr<const Profile> profile,
                                             Bytes transport_parameters) {
  return std::unique_ptr<Handshake>(
      new ServerEngine(std::move(profile), std::move(transport_parameters)));
}

}  // namespace vantrel::net::quic::tls
