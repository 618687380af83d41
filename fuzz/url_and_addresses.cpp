// Any bytes, read as a URL, a mail address, a domain, a host name, an endpoint URL and a discovery
// record: nothing crashes, and every reader's result is a fixed point (reading what it wrote gives
// the same value again).
#include <cstdlib>
#include <string_view>

#include "vantrel/proto/deployment/service_url.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/proto/text/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::proto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = Url::parse(text)) {
    auto again = Url::parse(url->href());
    if (!again || again->href() != url->href()) std::abort();
    if (url->host() != again->host() || url->pathname() != again->pathname()) std::abort();
    for (const char* base_text : {"https://base.example/a/b?q#f", "sc:opaque?q", "foo://h/p"}) {
      if (auto base = Url::parse(base_text)) {
        if (auto relative = Url::parse(text, *base)) {
          auto again = Url::parse(relative->href());
          if (!again || again->href() != relative->href()) std::abort();
        }
      }
    }
  }
  if (auto mail = parse_mail_address(text)) {
    auto again = parse_canonical_mail_address(mail_address_to_string(*mail));
    if (!again || *again != *mail) std::abort();
  }
  if (auto domain = normalize_domain(text)) {
    auto again = normalize_domain(*domain);
    if (!again || *again != *domain) std::abort();
  }
  if (auto host = normalize_host_name(text)) {
    auto again = normalize_host_name(*host);
    if (!again || *again != *host) std::abort();
  }
  // An accepted endpoint is accepted again (the kept text may end in white space that stood
  // before its trailing "/", which the second check trims).
  if (auto endpoint = validate_endpoint_url(text, EndpointKind::Web, true, "fuzz")) {
    if (!validate_endpoint_url(*endpoint, EndpointKind::Web, true, "fuzz")) std::abort();
  }
  if (auto record = parse_org_discovery_record(text); record && *record) {
    auto again = parse_org_discovery_record(org_discovery_record_text(**record));
    if (!again || !*again || **again != **record) std::abort();
  }
  [[maybe_unused]] auto segment = encode_path_segment(text);
  [[maybe_unused]] auto host = url_host(text);
  return 0;
}
