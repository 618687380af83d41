/*
 * Completes a constructed engine with its admission tables, receive account and, if asked for,
 * inbound exchange.
 */
#include "vantrel/mail/delivery/engine_wiring.hpp"

#include <utility>

#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/store/sessions.hpp"

namespace vantrel::mail {

void wire_engine(DeliveryEngine& engine, const EngineWiring& wiring) {
  if (wiring.admission) wiring.admission->set(engine.peer_tables);
  auto receive = std::make_shared<ReceiveAccount>();
  receive->own = make_own_device_keys(wiring.own_keys, wiring.user_digest);
  receive->own_address = wiring.own_address;
  // The account is set before the inbound exchange is installed, so an exchange arriving at once
  // already finds it.
  engine.receive_account.set_blocking(std::move(receive));
  if (wiring.inbound_exchange) install_inbound_exchange(engine);
}

}  // namespace vantrel::mail
