/*
 * Gathers everything the signatures view shows into one value. Defaults come from two sources, the
 * profile for new messages and replies and the signature set for forwards, and are merged into one
 * row per identity.
 */
#include "vantrel/ipc/compose/signatures.hpp"

#include <map>

namespace vantrel::ipc {

SignaturesView signatures_view(std::vector<SignatureItemView> signatures,
                               const proto::SignatureSet& set, const proto::ProfileRecord& profile,
                               std::optional<SignatureOrgView> org) {
  SignaturesView v;
  v.signatures = std::move(signatures);
  v.images.reserve(set.images.size());
  for (const auto& [cid, image] : set.images) {
    v.images.push_back(NewImage{cid, data_url(image.content_type, image.data)});
  }
  // The keys only view the identity strings of profile and set, so they are copied into e.identity
  // before the map goes away. The map also leaves the rows sorted by identity.
  std::map<std::string_view, DefaultsView> by_identity;
  for (const auto& [identity, d] : profile.identities) {
    DefaultsView& e = by_identity[identity];
    e.new_message = d.new_message;
    e.reply = d.reply;
  }
  // An identity named only here still gets a row, with its other defaults unset.
  for (const auto& [identity, name] : set.forward) by_identity[identity].forward = name;
  v.defaults.reserve(by_identity.size());
  for (auto& [identity, e] : by_identity) {
    e.identity = std::string(identity);
    v.defaults.push_back(std::move(e));
  }
  v.placement = set.placement;
  v.details = set.details;
  v.org = std::move(org);
  return v;
}

}  // namespace vantrel::ipc
