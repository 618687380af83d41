#pragma once
// The public service's deployment, built on demand for readers that need a complete description
// when nothing is installed. It is never installed.

#include "vantrel/proto/deployment/deployment.hpp"

namespace vantrel::config {

// Mode public, every service on a fixed sub-domain of kPublicServiceDomain.
Deployment public_default_deployment();

}  // namespace vantrel::config
