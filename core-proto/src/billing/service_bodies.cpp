/*
 * Builds request bodies for sponsor certificates and SSO configuration, reads the SSO
 * configuration reply, and names inline images. Callers of the request side get a one-byte code
 * instead of a ProtoError.
 */
#include "vantrel/proto/billing/service_bodies.hpp"

#include "vantrel/proto/billing/billing.hpp"

namespace vantrel::proto {

namespace {

template <class T>
std::expected<Bytes, std::uint8_t> request_body(const T& request) {
  auto body = encode_versioned(request);
  // Whatever the encoder reports is reduced to this one code, so the cause is lost here.
  if (!body) return std::unexpected(kServiceBodyEncodeFailed);
  return std::move(*body);
}

}  // namespace

std::expected<Bytes, std::uint8_t> sponsor_cert_request_body(const SponsorCertRequest& request) {
  return request_body(request);
}

std::expected<Bytes, std::uint8_t> sso_config_request_body(const SsoConfigRequest& request) {
  return request_body(request);
}

std::expected<SsoConfigReply, ProtoError> read_sso_config_reply(ByteView body) {
  return decode_billing_body<SsoConfigReply>(body);
}

// The extension is given without its dot: 3 and "png" give "image-3.png".
std::string inline_image_name(std::uint64_t number, std::string_view extension) {
  std::string name = "image-" + std::to_string(number);
  name += '.';
  name += extension;
  return name;
}

}  // namespace vantrel::proto
