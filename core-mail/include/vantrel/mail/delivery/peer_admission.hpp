#pragma once
// The peer tables toward the endpoint: the admission policy it asks for every incoming peer, the
// reach this device advertises, and the dial target of a device's advertised reach. This header
// pulls in the peer layer (and Asio); the tables themselves do not.

#include <memory>
#include <mutex>

#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/net/endpoint.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kAdvertisedDirectMax = 16;
inline constexpr std::size_t kAdvertisedRelayMax = 256;

// Known: Admit; Stranger: RequestOnly (one contact request); StrangerClosed: Refuse.
net::PeerAdmission peer_admission(const PeerTables& tables, const NodeKey& key);

// The endpoint's policy over the engine's tables (never fails, never waits).
class PeerTablesPolicy final : public net::PeerPolicy {
 public:
  explicit PeerTablesPolicy(std::shared_ptr<const PeerTables> tables)
      : tables_(std::move(tables)) {}
  net::PeerAdmission admission(const net::PublicKey& peer_key) const override {
    return peer_admission(*tables_, peer_key);
  }

 private:
  std::shared_ptr<const PeerTables> tables_;
};

// The policy of an endpoint made before its engine: every peer is refused until the engine's
// tables are set, then the tables decide.
class LatePeerTablesPolicy final : public net::PeerPolicy {
 public:
  void set(std::shared_ptr<const PeerTables> tables) {
    std::lock_guard lock(m_);
    tables_ = std::move(tables);
  }
  net::PeerAdmission admission(const net::PublicKey& peer_key) const override {
    std::shared_ptr<const PeerTables> tables;
    {
      std::lock_guard lock(m_);
      tables = tables_;
    }
    return tables ? peer_admission(*tables, peer_key) : net::PeerAdmission::Refuse;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const PeerTables> tables_;
};

// The reach of a dial target: its direct addresses when there are at most 16 (else none), its
// relay URL when at most 256 bytes long (else none), no hint.
PeerReach reach_record_of(const net::PeerAddr& target);
// The same of the endpoint's own dial target.
PeerReach own_reach_record(const net::Endpoint& endpoint);

// A target for `key` with every direct address in order, and the relay when the deployment
// admits it; a refused or unreadable relay is left out and the rest kept.
net::PeerAddr dial_target_for(const NodeKey& key, const PeerReach& reach);

}  // namespace vantrel::mail
