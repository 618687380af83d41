#pragma once
// Small request and reply bodies of the billing service that other features use: the sponsorship
// refresh request, the single sign-on configuration request and reply, and the name of an
// inline image attachment.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/proto/billing/service_records.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

// The failure code of the request body writers.
inline constexpr std::uint8_t kServiceBodyEncodeFailed = 4;

// The sponsored account's refresh ("/v1/sponsor/cert"): its 1,984-byte key (bare), then the grant
// it holds, which the service answers with a newly co-signed one.
struct SponsorCertRequest {
  HybridPublicKey requester_key;
  SponsorGrant grant;
  VANTREL_FIELDS(requester_key, grant)
  friend bool operator==(const SponsorCertRequest&, const SponsorCertRequest&) = default;
};

// The configuration sent to "/v1/org/sso", and the organisation's single-sign-on state that both
// its GET and its PUT answer: the configuration when there is one, the id behind the join link,
// and whether a SCIM token was issued.
using SsoConfigRequest = SsoSettings;
using SsoConfig = SsoSettings;
using SsoConfigReply = SsoState;

std::expected<Bytes, std::uint8_t> sponsor_cert_request_body(const SponsorCertRequest& request);
std::expected<Bytes, std::uint8_t> sso_config_request_body(const SsoConfigRequest& request);
// A billing reply body (version 0, variant 0, the record) with the canonical rules.
std::expected<SsoConfigReply, ProtoError> read_sso_config_reply(ByteView body);

// "image-" + number + "." + extension.
std::string inline_image_name(std::uint64_t number, std::string_view extension);

}  // namespace vantrel::proto
