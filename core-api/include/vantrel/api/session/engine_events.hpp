#pragma once
// The running session's engine events as its callers receive them (take_engine_receiver): one
// event of the delivery engine each, in the engine's numbering.

#include "vantrel/mail/delivery/engine_events.hpp"
#include "vantrel/runtime/broadcast.hpp"

namespace vantrel::api {

using EngineEvent = mail::EngineEvent;
using EngineEventReceiver = rt::BroadcastReceiver<EngineEvent>;
namespace engine_event = mail::engine_event;

}  // namespace vantrel::api
