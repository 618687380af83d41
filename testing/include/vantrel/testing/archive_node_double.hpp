#pragma once
// An organisation's archive node as a real peer endpoint (QUIC on 127.0.0.1, or the in-memory
// seam when a hub is given): its own identity, sealing keys and signed card naming the address
// it listens on. A member key it does not know yet may only send one request (the account's
// archive proof, which the node takes when it decodes and names the node's organisation; the
// endpoint closes with 4, or with 3 for a key the test has refused); then it takes full
// connections. Every stream is one copy: the header, its chunks up to the sealed length, each
// opened with the node's keys and its header signature checked under the sending device's key
// (from the proofs, or given by the test). The answer follows a script, one entry per copy (an
// empty script answers a signed Ack): a signed Ack, an Ack with another seq, one signed over the
// copy label, a Refusal, a reset, or silence. Everything received is recorded. A stream whose
// first frame is a `Chunk` is raw: read to its end and answered with one Refusal. Header-only, for
// test executables; started and stopped by the test.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/proto/org/archived_message.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::testing {

enum class ArchiveNodeAnswer : std::uint8_t {
  Ack,
  AckWrongSeq,
  AckCopyLabel,
  Refusal,
  Reset,
  Silent
};

// One copy as the node read it.
struct ArchiveNodeCopy {
  proto::ArchiveCopy header;
  proto::Bytes sealed;
  std::size_t chunks = 0;
  bool signature_ok = false;                      // under a member device key the node knows
  std::optional<proto::ArchivedMessage> message;  // opened with the node's keys
};

class ArchiveNodeDouble {
 public:
  struct Options {
    std::uint8_t key_fill = 40;  // the node's identity: both seeds filled with this byte
    std::array<std::uint8_t, 32> org_id{};
    std::string org_name = "Example Org";
    MemoryHub* hub = nullptr;  // none: QUIC on 127.0.0.1
    std::shared_ptr<const proto::Clock> hold_clock;
    bool require_proof = true;  // false: every key is taken for full connections at once
    std::uint16_t port = 0;     // QUIC only: the UDP port on 127.0.0.1 (0: a free one)
    // Called with each copy once it is recorded, before it is answered as given.
    std::function<void(const ArchiveNodeCopy&, ArchiveNodeAnswer)> on_copy;
  };

  // Binds on the calling task's runtime and starts the accept loop.
  static rt::awaitable<std::shared_ptr<ArchiveNodeDouble>> start(Options options) {
    auto node = std::shared_ptr<ArchiveNodeDouble>(new ArchiveNodeDouble(std::move(options)));
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(node->identity_.seeds().data(), seed.size(), seed.begin());
    // The world's short wall-clock limits suit peers that are meant to time out; the node waits
    // as long as a real one would, so a member's proof or Hello that a starved machine delays
    // is still taken.
    auto o = loopback_options();
    o.connect_timeout = std::chrono::seconds(10);
    o.handshake_timeout = std::chrono::seconds(10);
    o.request_timeout = std::chrono::seconds(10);
    net::EndpointEnvironment env;
    env.clock = node->options_.hold_clock;
    if (node->options_.hub != nullptr) {
      env.binder = node->options_.hub->binder();
    } else if (node->options_.port != 0) {
      o.bind.address =
          net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), node->options_.port);
    }
    auto ep = co_await net::bind_endpoint(o, seed, node->policy_, std::move(env));
    if (!ep) throw std::runtime_error("archive node bind");
    node->endpoint_ = std::move(*ep);
    node->sign_card();
    node->accept_ = rt::spawn<void>("archive-node", accept_loop(node));
    co_return node;
  }

  const proto::ArchiveNodeCard& card() const { return card_; }
  const net::Endpoint& endpoint() const { return endpoint_; }
  // What a member holds of the arrangement.
  mail::ArchiveSettings settings() const {
    mail::ArchiveSettings s;
    s.org_id = options_.org_id;
    s.org_name = options_.org_name;
    s.keep_days = 90;
    s.node = card_;
    return s;
  }

  void script(ArchiveNodeAnswer answer, std::uint8_t reason = 0) {
    std::lock_guard lock(s_->m);
    s_->answers.push_back({answer, reason});
  }
  // Full connections refused (closing the handshake with 3) right after a proof was taken.
  void refuse_after_proof(std::size_t n) {
    std::lock_guard lock(s_->m);
    s_->refuse_after_proof = n;
  }
  // A key the node refuses outright, proof or not.
  void refuse_key(const net::PublicKey& key) {
    std::lock_guard lock(s_->m);
    s_->refused.insert(key);
  }
  void unrefuse_key(const net::PublicKey& key) {
    std::lock_guard lock(s_->m);
    s_->refused.erase(key);
  }
  void add_member_device(const proto::HybridPublicKey& key) {
    std::lock_guard lock(s_->m);
    s_->members.push_back(key);
  }
  // The copies read so far; a copy already acknowledged is here once the node has opened it.
  std::vector<ArchiveNodeCopy> received() const {
    std::unique_lock lock(s_->m);
    wait_opened(lock);
    return s_->copies;
  }
  std::vector<proto::ArchiveProof> proofs() const {
    std::lock_guard lock(s_->m);
    return s_->proofs;
  }
  std::size_t copies_acked() const {
    std::unique_lock lock(s_->m);
    wait_opened(lock);
    return s_->acked;
  }
  std::size_t connections() const {
    std::lock_guard lock(s_->m);
    return s_->connections;
  }

  rt::awaitable<void> stop() {
    if (accept_.valid()) accept_.abort();
    co_await net::close_endpoint(endpoint_);
  }

  // Opens a copy as the node does: the header signature, then the seal.
  std::optional<proto::ArchivedMessage> open(const proto::ArchiveCopy& header,
                                             const proto::Bytes& sealed) const {
    proto::Bytes taken(sealed);
    return open_taking(header, taken);
  }

 private:
  // The same over `sealed`, which is borrowed for the seal and handed back unchanged.
  std::optional<proto::ArchivedMessage> open_taking(const proto::ArchiveCopy& header,
                                                    proto::Bytes& sealed) const {
    crypto::HybridSealedBox box{header.ephemeral_key, header.kem_ciphertext, header.nonce,
                                std::move(sealed)};
    auto plain = crypto::hybrid_open(crypto::SealKind::Archive, x25519_secret_.view(), kem_,
                                     proto::archive_copy_associated_data(header), box);
    sealed = std::move(box.ciphertext);
    if (!plain) return std::nullopt;
    auto m = proto::decode_versioned<proto::ArchivedMessage>(proto::ByteView(*plain));
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  struct State {
    mutable std::mutex m;
    std::set<net::PublicKey> admitted;
    std::set<net::PublicKey> refused;
    std::size_t refuse_after_proof = 0;
    std::size_t refuse_left = 0;
    bool require_proof = true;
    std::deque<std::pair<ArchiveNodeAnswer, std::uint8_t>> answers;
    std::vector<proto::HybridPublicKey> members;
    std::vector<ArchiveNodeCopy> copies;
    std::vector<proto::ArchiveProof> proofs;
    std::size_t acked = 0;
    std::size_t connections = 0;
    std::size_t opening = 0;  // copies acknowledged and not yet opened and recorded
    std::condition_variable opened;
  };

  // Counts one copy acknowledged and not yet recorded, for its scope (also when the stream's task
  // is aborted); the waiters are told when it ends.
  class Opening {
   public:
    explicit Opening(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->m);
      ++s_->opening;
    }
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;
    ~Opening() {
      {
        std::lock_guard lock(s_->m);
        --s_->opening;
      }
      s_->opened.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };

  // Waits (bounded) until every acknowledged copy is opened and recorded.
  void wait_opened(std::unique_lock<std::mutex>& lock) const {
    s_->opened.wait_for(lock, std::chrono::seconds(60), [&] { return s_->opening == 0; });
  }

  // The hook and the accept path both ask; a refused handshake never reaches the second ask, so
  // each refusal counts once.
  class Policy final : public net::PeerPolicy {
   public:
    explicit Policy(std::shared_ptr<State> s) : s_(std::move(s)) {}
    net::PeerAdmission admission(const net::PublicKey& key) const override {
      std::lock_guard lock(s_->m);
      if (s_->refused.contains(key)) return net::PeerAdmission::Refuse;
      if (s_->require_proof && !s_->admitted.contains(key)) return net::PeerAdmission::RequestOnly;
      if (s_->refuse_left > 0) {
        --s_->refuse_left;
        return net::PeerAdmission::Refuse;
      }
      return net::PeerAdmission::Admit;
    }

   private:
    std::shared_ptr<State> s_;
  };

  explicit ArchiveNodeDouble(Options options)
      : options_(std::move(options)),
        identity_(fixed_identity(options_.key_fill)),
        x25519_secret_([&] {
          std::array<std::uint8_t, 32> k{};
          k.fill(static_cast<std::uint8_t>(options_.key_fill + 1));
          return crypto::Key32(k);
        }()),
        kem_([&] {
          std::array<std::uint8_t, crypto::kKemSeedLen> seed{};
          seed.fill(static_cast<std::uint8_t>(options_.key_fill + 2));
          return crypto::kem_keypair_from_seed(seed);
        }()),
        s_(std::make_shared<State>()),
        policy_(std::make_shared<Policy>(s_)) {
    s_->require_proof = options_.require_proof;
  }

  void sign_card() {
    proto::ArchiveNodeCard c;
    c.org_id = options_.org_id;
    c.node.identity_key = identity_.public_key();
    c.node.device_id = crypto::device_id_of_key(identity_.public_key());
    c.node.kind = proto::DeviceKind::Archive;
    c.x25519_key.bytes = crypto::x25519_public_key(x25519_secret_.view());
    c.kem_key = kem_.public_key();
    const mail::PeerReach reach = mail::reach_record_of(net::endpoint_own_addr(endpoint_));
    c.reach.direct_addresses =
        proto::BoundedList<proto::SocketAddress, proto::kDirectAddressesMax>::from(reach.direct)
            .value();
    c.reach.ip_address = reach.address_hint;
    c.stamp = 1;
    card_ = crypto::sign_archive_node_card(identity_, c).value();
  }

  void take_proof(const net::AcceptedRequest& request) {
    auto proof = proto::decode_archive_proof(request.payload);
    std::lock_guard lock(s_->m);
    if (!proof || proof->org_id != options_.org_id) return;
    for (const auto& entry : proof->devices.devices) s_->members.push_back(entry.identity_key);
    s_->proofs.push_back(std::move(*proof));
    s_->admitted.insert(request.peer_key);
    s_->refuse_left = s_->refuse_after_proof;
  }

  bool signed_by_member(const proto::ArchiveCopy& header) const {
    auto bytes = proto::archive_copy_signing_bytes(header);
    if (!bytes) return false;
    std::lock_guard lock(s_->m);
    return std::any_of(s_->members.begin(), s_->members.end(), [&](const auto& key) {
      return crypto::verify_hybrid_signature(key, *bytes, header.signature).has_value();
    });
  }

  std::pair<ArchiveNodeAnswer, std::uint8_t> next_answer() {
    std::lock_guard lock(s_->m);
    if (s_->answers.empty()) return {ArchiveNodeAnswer::Ack, 0};
    auto a = s_->answers.front();
    s_->answers.pop_front();
    return a;
  }

  std::optional<proto::ArchiveFrame> ack_for(ArchiveNodeAnswer answer,
                                             const proto::ArchiveCopy& header) const {
    auto ack = crypto::sign_archive_ack(identity_, header, 1'700'000'000);
    if (!ack) return std::nullopt;
    if (answer == ArchiveNodeAnswer::AckWrongSeq) {
      proto::ArchiveCopy other = header;
      other.seq += 1;
      ack = crypto::sign_archive_ack(identity_, other, 1'700'000'000);
      if (!ack) return std::nullopt;
    } else if (answer == ArchiveNodeAnswer::AckCopyLabel) {
      // The same six fields signed under the copy's label instead of the acknowledgement's.
      proto::ArchiveAck unsigned_ack = *ack;
      auto body = proto::archive_ack_signing_bytes(unsigned_ack);
      if (!body) return std::nullopt;
      proto::Bytes relabelled(proto::kArchiveCopyLabel.begin(), proto::kArchiveCopyLabel.end());
      relabelled.insert(relabelled.end(),
                        body->begin() + static_cast<std::ptrdiff_t>(proto::kArchiveAckLabel.size()),
                        body->end());
      auto sig = crypto::sign_hybrid(identity_, relabelled);
      if (!sig) return std::nullopt;
      ack->signature = *sig;
    }
    return proto::ArchiveFrame{proto::ArchiveAckFrame{std::move(*ack)}};
  }

  static rt::awaitable<void> serve_stream(std::shared_ptr<ArchiveNodeDouble> self,
                                          net::FrameStream fs) {
    mail::DeliveryStream stream =
        mail::frame_with_timeout(std::move(fs), mail::Duration::seconds(30));
    auto first = co_await mail::recv_archive_frame(stream);
    if (!first) co_return;
    if (std::holds_alternative<proto::ArchiveChunkFrame>(first->kind)) {
      co_await drain(stream);
      co_return;
    }
    const auto* copy = std::get_if<proto::ArchiveCopyFrame>(&first->kind);
    if (copy == nullptr) co_return;
    ArchiveNodeCopy got;
    got.header = copy->copy;
    // Room for the announced length (never past the largest copy) and the digest taken as the
    // chunks come in, as a node that streams its copies to storage would.
    got.sealed.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(got.header.ciphertext_len, proto::kArchiveCiphertextMax)));
    crypto::Blake3Hasher digest;
    while (got.sealed.size() < got.header.ciphertext_len) {
      auto next = co_await mail::recv_archive_frame(stream);
      if (!next) co_return;
      const auto* chunk = std::get_if<proto::ArchiveChunkFrame>(&next->kind);
      if (chunk == nullptr) co_return;
      digest.update(chunk->data.view());
      got.sealed.insert(got.sealed.end(), chunk->data.view().begin(), chunk->data.view().end());
      ++got.chunks;
    }
    got.signature_ok = self->signed_by_member(got.header);
    const bool digest_ok = digest.finalize() == got.header.ciphertext_digest;
    const proto::ArchiveCopy header = got.header;
    const auto [answer, reason] = self->next_answer();
    const bool acks = answer == ArchiveNodeAnswer::Ack ||
                      answer == ArchiveNodeAnswer::AckWrongSeq ||
                      answer == ArchiveNodeAnswer::AckCopyLabel;
    // An acknowledgement goes out once the digest and the signature are checked, as a node that
    // opens its copies later would send it; the copy is opened and recorded after it. An observer
    // of each copy sees it opened before the answer, so with one the node opens first.
    if (acks && !self->options_.on_copy) {
      auto frame = self->ack_for(answer, header);
      if (!frame) co_return;
      const Opening opening(self->s_);
      co_await mail::send_archive_frame(stream, *frame);
      [[maybe_unused]] auto fin = net::stream_finish(stream.stream);
      if (digest_ok) got.message = self->open_taking(got.header, got.sealed);
      std::lock_guard lock(self->s_->m);
      self->s_->copies.push_back(std::move(got));
      if (answer == ArchiveNodeAnswer::Ack) ++self->s_->acked;
      co_return;
    }
    if (digest_ok) got.message = self->open_taking(got.header, got.sealed);
    if (self->options_.on_copy) self->options_.on_copy(got, answer);
    {
      std::lock_guard lock(self->s_->m);
      self->s_->copies.push_back(std::move(got));
    }
    switch (answer) {
      case ArchiveNodeAnswer::Reset:
        stream.stream.send.stream.reset(9);
        co_return;
      case ArchiveNodeAnswer::Silent:
        // Holds the stream open without an answer until the node stops.
        co_await rt::sleep(std::chrono::hours(24));
        co_return;
      case ArchiveNodeAnswer::Refusal: {
        const proto::ArchiveFrame refusal{proto::ArchiveRefusalFrame{{reason}}};
        co_await mail::send_archive_frame(stream, refusal);
        break;
      }
      default: {
        auto frame = self->ack_for(answer, header);
        if (!frame) co_return;
        if (co_await mail::send_archive_frame(stream, *frame); answer == ArchiveNodeAnswer::Ack) {
          std::lock_guard lock(self->s_->m);
          ++self->s_->acked;
        }
      }
    }
    [[maybe_unused]] auto fin = net::stream_finish(stream.stream);
  }

  // A stream that opens with a bare `Chunk` is a raw one (the benchmarks' reference): its
  // chunks are read to the stream's end and answered with one Refusal, nothing opened or kept.
  static rt::awaitable<void> drain(mail::DeliveryStream& stream) {
    for (;;) {
      auto next = co_await mail::recv_archive_frame(stream);
      if (!next) break;
    }
    const proto::ArchiveFrame done{proto::ArchiveRefusalFrame{{0}}};
    co_await mail::send_archive_frame(stream, done);
    [[maybe_unused]] auto fin = net::stream_finish(stream.stream);
  }

  static rt::awaitable<void> serve_connection(std::shared_ptr<ArchiveNodeDouble> self,
                                              net::Connection c) {
    for (;;) {
      auto fs = co_await net::accept_data_stream(c);
      if (!fs) co_return;
      rt::spawn<void>("archive-node-stream", serve_stream(self, std::move(*fs)));
    }
  }

  static rt::awaitable<void> accept_loop(std::shared_ptr<ArchiveNodeDouble> self) {
    for (;;) {
      auto item = co_await net::endpoint_accept(self->endpoint_);
      if (!item) co_return;
      if (auto* request = std::get_if<net::AcceptedRequest>(&*item)) {
        self->take_proof(*request);
        continue;
      }
      {
        std::lock_guard lock(self->s_->m);
        ++self->s_->connections;
      }
      rt::spawn<void>("archive-node-connection",
                      serve_connection(self, std::get<net::Connection>(std::move(*item))));
    }
  }

  Options options_;
  crypto::IdentityKey identity_;
  crypto::Key32 x25519_secret_;
  crypto::KemKeyPair kem_;
  std::shared_ptr<State> s_;
  std::shared_ptr<Policy> policy_;
  net::Endpoint endpoint_;
  proto::ArchiveNodeCard card_;
  rt::TaskHandle<void> accept_;
};

}  // namespace vantrel::testing
