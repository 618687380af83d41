// Seeds of the organisation records: the business state row and the organisation record in their
// default form at each schema level, the default policy document at each level, after the byte by
// which the target picks its reader.
#include "corpora.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::fuzz_seeds {

namespace {

template <class E>
void add_bytes(Corpora& c, const std::string& target, const std::string& name,
               const std::expected<Bytes, E>& bytes, std::uint8_t pick) {
  if (!bytes) Corpora::fail(target, name);
  Bytes seed = {pick};
  seed.insert(seed.end(), bytes->begin(), bytes->end());
  c.add(target, name, seed);
}

}  // namespace

void org_seeds(Corpora& c) {
  const std::string t = "fuzz-org-records";
  for (proto::SchemaLevel level : proto::kSchemaRetryOrder) {
    const std::string at = "-" + std::to_string(static_cast<int>(level));
    add_bytes(c, t, "business-state" + at,
              proto::encode_versioned_at(proto::BusinessState{}, level), 0);
    add_bytes(c, t, "org-record" + at, proto::encode_versioned_at(proto::OrgRecord{}, level), 1);
    add_bytes(c, t, "policy-document" + at, proto::encode_at_level(proto::PolicyDocument{}, level),
              2);
  }
}

}  // namespace vantrel::fuzz_seeds
