/*
 * Counts the reputation service as configured when a base URL exists.
 */
#include "vantrel/api/settings/reputation_service.hpp"

#include "vantrel/net/scanning/threat_intel.hpp"

namespace vantrel::api {

bool reputation_service_configured() { return net::threat_intel_base_url().has_value(); }

}  // namespace vantrel::api
