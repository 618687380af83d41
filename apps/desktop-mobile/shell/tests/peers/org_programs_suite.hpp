// Whole programs of an organisation: the programs suite's local stack with the billing and policy
// doubles beside it, in a deployment that keeps organisation keys in the account's own store (the
// machine has no chip for them).

#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "programs_suite.hpp"
#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/text/id_text.hpp"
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

// The JSON of an "ok:" reply; a failure added and null otherwise.
inline nlohmann::json answer(const std::string& reply) {
  EXPECT_TRUE(reply.starts_with("ok:")) << reply;
  return reply.starts_with("ok:") ? nlohmann::json::parse(reply.substr(3)) : nlohmann::json();
}
// The policy form with its required fields, the rest left out.
inline nlohmann::json base_form() {
  return {{"blocked_types", nlohmann::json::array()},
          {"require_app_lock", false},
          {"external_contacts", "allowed"},
          {"allow_export", true},
          {"allow_print", true}};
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
    policy_ = new PolicyDouble(policy_options());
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

  // The policy double's clock at the wall time, as the programs' clocks are: it checks the time
  // of every member request.
  static PolicyDouble::Options policy_options() {
    PolicyDouble::Options options;
    options.start_unix_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    return options;
  }

  // `owner` founds Acme at `domain` and the domain is verified at the directory double: the
  // organisation's id ({} after a failure, added).
  static proto::OrgId found_acme(CommandHostClient& owner,
                                 const std::string& domain = "acme.test") {
    const std::string created =
        owner.call("business_create", nlohmann::json{{"name", "Acme"}, {"domain", domain}}.dump());
    auto status = ok_reply_json(created);
    EXPECT_TRUE(status) << created;
    if (!status) return {};
    const std::string fp(status->root().find("dns").element(0).find("org_fp").as_string());
    const auto org_id = proto::decode_base32_key(fp);
    EXPECT_TRUE(org_id) << fp;
    if (!org_id) return {};
    Programs::services_->directory().set_domain_key(domain, *org_id);
    const std::string verified =
        owner.call("business_verify_domain", nlohmann::json{{"domain", domain}}.dump());
    EXPECT_TRUE(verified.starts_with("ok:")) << verified;
    return *org_id;
  }

  // The member joined with the owner's invitation for `address` and approved by the owner: the
  // approval's text, the binding's lines and then the devices' enrolment link ("" when a step
  // failed, added).
  static std::string join_and_approve(CommandHostClient& owner, CommandHostClient& member,
                                      std::string_view address) {
    const std::string invited = owner.call("business_invite", one_text_arg("address", address));
    auto invite = ok_reply_json(invited);
    EXPECT_TRUE(invite) << invited;
    if (!invite) return {};
    const std::string joined = member.call(
        "business_join", one_text_arg("invite", invite->root().find("invite").as_string()));
    EXPECT_TRUE(joined.starts_with("ok:")) << joined;
    const std::string asked = member.call("business_join_request");
    auto request = ok_reply_json(asked);
    EXPECT_TRUE(request) << asked;
    if (!request) return {};
    const std::string approved =
        owner.call("business_approve", one_text_arg("joinRequest", request->root().as_string()));
    auto text = ok_reply_json(approved);
    EXPECT_TRUE(text) << approved;
    return text ? std::string(text->root().as_string()) : std::string();
  }

  // The enrolment link that ends an approval's text ("" without one).
  static std::string link_of(std::string_view approval) {
    const auto at = approval.find(proto::kEnrollLinkPrefix);
    if (at == std::string_view::npos) return {};
    const auto end = approval.find_first_of("\r\n", at);
    return std::string(approval.substr(at, end == std::string_view::npos ? end : end - at));
  }

  // The policy service told the organisation's access value, as the organisation's registration
  // does: derived from the shared key of the link in `text` (an approval's or an enrolment link).
  // After a rotation the new key's value is accepted beside the first.
  static void register_org(std::string_view text, bool rotated = false) {
    auto link = crypto::enroll_link_parse(link_of(text));
    ASSERT_TRUE(link) << text;
    const crypto::Key32 key = crypto::enroll_policy_key(*link);
    const crypto::Key32 access = crypto::policy_access_key(key.view(), link->org_id);
    PolicyAccess value{};
    std::copy(access.view().begin(), access.view().end(), value.begin());
    if (rotated) {
      policy_->add_rotated_access(link->org_id, value);
    } else {
      policy_->add_org(link->org_id, value);
    }
  }

  // `member` (whose binding the owner approved and the member took up) asks to administer,
  // `owner` proposes it with `role`, in force at once, and hands the organisation over in a
  // grant that `member` takes up.
  static void make_admin(CommandHostClient& owner, CommandHostClient& member,
                         const std::string& member_id, std::string_view role) {
    const std::string asked = member.call("business_request_admin");
    auto request = ok_reply_json(asked);
    ASSERT_TRUE(request) << asked;
    std::string args = R"({"request":)";
    ipc::append_json_string(args, request->root().as_string());
    args += R"(,"role":)";
    ipc::append_json_string(args, role);
    ASSERT_EQ(owner.call("business_propose_admin", args + "}"), "ok:true");
    const std::string granted = owner.call("business_grant", one_text_arg("userId", member_id));
    auto grant = ok_reply_json(granted);
    ASSERT_TRUE(grant) << granted;
    const std::string accepted =
        member.call("business_accept_grant", one_text_arg("grant", grant->root().as_string()));
    ASSERT_TRUE(accepted.starts_with("ok:")) << accepted;
  }

  // `member` takes up the binding of its `approval` alone (its device enrols later, from the
  // anchor that names it) and is made an administrator with `role` by `owner`.
  static void bind_and_make_admin(CommandHostClient& owner, CommandHostClient& member,
                                  const std::string& member_id, const std::string& approval,
                                  std::string_view role) {
    const std::string link = link_of(approval);
    const nlohmann::json bound = answer(
        member.call("business_accept_binding",
                    nlohmann::json{{"binding", approval.substr(0, approval.find(link))}}.dump()));
    EXPECT_EQ(bound["business"]["bound"], true) << bound;
    make_admin(owner, member, member_id, role);
  }

  // The administrators' record carried from `from` to `to` in its sync text: `to`'s answer.
  static std::string sync(CommandHostClient& from, CommandHostClient& to) {
    const std::string rendered = from.call("business_sync_text");
    auto text = ok_reply_json(rendered);
    EXPECT_TRUE(text) << rendered;
    if (!text) return rendered;
    return to.call("business_import_sync", one_text_arg("text", text->root().as_string()));
  }

  static std::string set_policies(CommandHostClient& admin, const nlohmann::json& form) {
    return admin.call("business_set_policies", nlohmann::json{{"policies", form}}.dump());
  }
  // The id of the one change `admin`'s record holds pending ("" otherwise, added).
  static std::string pending_change(CommandHostClient& admin) {
    const nlohmann::json pending = answer(admin.call("business_screen"))["business"]["pending"];
    EXPECT_EQ(pending.size(), 1u) << pending;
    return pending.size() == 1 ? pending[0]["id"].get<std::string>() : std::string();
  }
  // The pending change of `proposer` approved by `approver` on its own device, the record
  // carried there and back in sync texts: nothing is pending at the proposer after.
  static void approve_elsewhere(CommandHostClient& proposer, CommandHostClient& approver) {
    ASSERT_TRUE(sync(proposer, approver).starts_with("ok:"));
    const std::string id = pending_change(approver);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(approver.call("business_approve_change", nlohmann::json{{"id", id}}.dump()),
              "ok:true");
    const nlohmann::json back = answer(sync(approver, proposer));
    EXPECT_TRUE(back["business"]["pending"].empty()) << back;
  }

  // A key rotation proposed by `proposer` and approved by the second owner `approver` on its own
  // device, the records carried in sync texts; the approver's rekey text moves the proposer to
  // the new epoch: the proposer's answer to it (null after a failure, added).
  static nlohmann::json rotate_keys(CommandHostClient& proposer, CommandHostClient& approver) {
    EXPECT_EQ(proposer.call("business_propose_rotation"), "ok:false");
    EXPECT_TRUE(sync(proposer, approver).starts_with("ok:"));
    EXPECT_EQ(approver.call("business_approve_change",
                            nlohmann::json{{"id", pending_change(approver)}}.dump()),
              "ok:true");
    const nlohmann::json rekey = answer(approver.call("business_rekey_text"));
    EXPECT_TRUE(rekey.is_string()) << rekey;
    if (!rekey.is_string()) return {};
    return answer(proposer.call("business_import_rekey", nlohmann::json{{"text", rekey}}.dump()));
  }

  static inline BillingDouble* billing_ = nullptr;
  static inline PolicyDouble* policy_ = nullptr;
};

}  // namespace vantrel::testing
