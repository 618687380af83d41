#pragma once
// The pictures a received body shows in place: each attachment the body refers to as "cid:" and
// its name becomes a data URL of the picture written anew, within a budget per picture and per
// message, so that a message of many large pictures cannot make its view unbounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/scan/html/render.hpp"

namespace vantrel::api {

inline constexpr std::size_t kInlineImageMax = 5'242'880;  // one picture's content
inline constexpr std::size_t kInlineBudget = 20'971'520;   // the data URLs of one message

struct InlineLimits {
  std::size_t image_max = kInlineImageMax;
  std::size_t budget = kInlineBudget;
};

struct InlinePictures {
  scan::html::InlineImages images;  // lower-case name to data URL, as the renderer takes them
  std::vector<bool> shown;          // per attachment: shown in the body
};

// Reads attachment `index`'s whole content into `out`; false when it is not all here.
using AttachmentFetch = std::function<bool(std::size_t index, crypto::SecretBytes& out)>;

// In attachment order, each attachment whose lower-cased name follows "cid:" somewhere in the
// lower-cased body, whose scan record classes its content as a picture and allows a preview,
// and whose declared and fetched sizes are at most the current limit (the smaller of
// `limits.image_max` and what is left of `limits.budget`), is decoded and written anew and
// becomes a data URL; each data URL's length is taken from the budget. A picture that does not
// decode stays an ordinary attachment. Fetched content is wiped before it is released.
InlinePictures inline_pictures(std::string_view html,
                               std::span<const proto::AttachmentRef> attachments,
                               std::span<const std::optional<ipc::ScanFacts>> scans,
                               const AttachmentFetch& fetch, const InlineLimits& limits = {});

}  // namespace vantrel::api
