#pragma once
// The session's engine and clock for code that holds a session by reference only
// (`std::shared_ptr<Session>`): it can ask for them without the session's own header
// (session.hpp, which includes this one), and so without the endpoint, presence and the contact
// book that header brings.

#include <cstdint>
#include <memory>

namespace vantrel::mail {
struct DeliveryEngine;
using EngineHandle = std::shared_ptr<DeliveryEngine>;  // mail/delivery/engine.hpp
}  // namespace vantrel::mail

namespace vantrel::api {

struct Session;  // session/session.hpp

const mail::EngineHandle& session_engine(const Session& session);
std::uint64_t session_now_secs(const Session& session);

}  // namespace vantrel::api
