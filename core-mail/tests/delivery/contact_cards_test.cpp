// The address a signed card names, given only for a card whose check passes.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/contact_people.hpp"
#include "vantrel/mail/delivery/contact_cards.hpp"

namespace vantrel::mail {
namespace {

// Runs verified_card_address and verify_signed_card over copies of Ada's signed card that each
// differ from it in at most one field. The untouched copy must give her address; an edited one
// must give nothing from either function, even where the edit is a genuine value taken from Ben's
// card.
TEST(ContactCards, TheVerifiedAddressIsGivenOnlyForACardThatChecks) {
  const auto ada = testing::Person::make("ada");
  const auto ben = testing::Person::make("ben");
  struct Case {
    const char* name;
    std::function<void(proto::ContactCard&)> edit;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"as signed", [](proto::ContactCard&) {}, ada.text},
      {"a field changed after signing",
       [](proto::ContactCard& c) {
         c.display_name = decltype(c.display_name)::from("Eve").value();
       },
       std::nullopt},
      {"another account's key",
       [&](proto::ContactCard& c) { c.identity_key = ben.card.identity_key; }, std::nullopt},
      {"another account's address", [&](proto::ContactCard& c) { c.address = ben.card.address; },
       std::nullopt},
      {"an address that does not parse",
       [](proto::ContactCard& c) { c.address = proto::AddressText::from("ada").value(); },
       std::nullopt},
      {"another account's signature",
       [&](proto::ContactCard& c) { c.signature = ben.card.signature; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one edit from reaching the next case, where it would make the
    // card fail for the wrong reason.
    proto::ContactCard card = ada.card;
    c.edit(card);
    EXPECT_EQ(verified_card_address(card), c.address);
    EXPECT_EQ(verify_signed_card(card).has_value(), c.address.has_value());
  }
}

}  // namespace
}  // namespace vantrel::mail
