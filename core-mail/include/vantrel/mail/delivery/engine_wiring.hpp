#pragma once
// The steps that put a freshly made engine to work beside its endpoint, the same for every start
// (the session's and the test harnesses'): the endpoint's admission reads the engine's peer
// tables, a receive takes the account's own keys and address, and streams of known devices are
// served with the inbound exchange. What a start adds beyond these (its passes, its tasks) stays
// its own.

#include <memory>
#include <string>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"

namespace vantrel::mail {

struct EngineWiring {
  // The endpoint's admission, bound before the engine existed (it refuses everyone until now).
  std::shared_ptr<LatePeerTablesPolicy> admission;
  std::shared_ptr<const crypto::DeviceKeySet> own_keys;
  proto::Digest32 user_digest{};
  std::string own_address;
  bool inbound_exchange = true;
};

void wire_engine(DeliveryEngine& engine, const EngineWiring& wiring);

}  // namespace vantrel::mail
