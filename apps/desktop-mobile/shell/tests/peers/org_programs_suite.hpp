// Whole programs of an organisation: the programs suite's local stack with the billing and policy
// doubles beside it, in a deployment that keeps organisation keys in the account's own store (the
// machine has no chip for them).

#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <string_view>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::testing {

// {"<key>": "<text>"} with the text escaped.
inline std::string one_text_arg(std::string_view key, std::string_view text) {
  std::string out = "{";
  vantrel::ipc::append_json_string(out, key);
  out += ':';
  vantrel::ipc::append_json_string(out, text);
  return out + "}";
}

template <class Suite>
class OrgProgramsSuite : public ProgramsSuite<Suite> {
 protected:
  using Programs = ProgramsSuite<Suite>;

  // The deployment file is written into the suite's folder and named to every program started
  // after it through VANTREL_DEPLOYMENT.
  static void SetUpTestSuite() {
    Programs::SetUpTestSuite();
    billing_ = new BillingDouble();
    policy_ = new PolicyDouble();
    std::string text = Programs::services_->deployment_text();
    const std::string endpoints = "[endpoints]\n";
    const auto at = text.find(endpoints);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, endpoints.size(),
                 "allow_software_org_keys = true\n[endpoints]\nbilling = \"" +
                     billing_->base_url() + "\"\npolicy = \"" + policy_->base_url() + "\"\n");
    const auto path = *Programs::root_ / "org-deployment.toml";
    std::ofstream(path) << text;
    ::setenv("VANTREL_DEPLOYMENT", path.c_str(), 1);
  }
  static void TearDownTestSuite() {
    Programs::TearDownTestSuite();
    delete policy_;
    policy_ = nullptr;
    delete billing_;
    billing_ = nullptr;
  }

  static inline BillingDouble* billing_ = nullptr;
  static inline PolicyDouble* policy_ = nullptr;
};

}  // namespace vantrel::testing
