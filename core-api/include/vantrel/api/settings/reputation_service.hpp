#pragma once
// Whether this deployment names a reputation (threat-intelligence) service at all: the privacy
// settings offer the lookups only then.

namespace vantrel::api {

// The deployment's threat-intelligence endpoint, else VANTREL_THREAT_INTEL_URL, is set.
bool reputation_service_configured();

}  // namespace vantrel::api
