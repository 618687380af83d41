// The commands that answer and follow up on mail: a reply or forward draft made from a stored
// message (`mail_reply`), follow-up reminders (`mail_follow_up_set`, `mail_follow_up_clear`,
// `mail_follow_ups`), answering a received calendar invitation (`mail_invite_respond`,
// `mail_invite_answers`) and turning a draft into a meeting invitation
// (`compose_attach_invite`). Each is one session operation of core-api on the running session;
// every argument is read before the session is reached.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mail/session_command.hpp"
#include "vantrel/api/actions/quote.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/calendar.hpp"
#include "vantrel/api/session/follow_ups.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/ipc/mail/invite_answers.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"

namespace vantrel::ipc {

// The table lists texts without naming enumerators, so position is what ties the two together and
// the order must follow api::ReplyKind. The size is fixed at four: a fifth text does not compile
// until it is raised, and a removed one would leave an empty text at the end.
template <>
struct Json<api::ReplyKind> : Enum<api::ReplyKind> {
  static constexpr std::string_view name = "ReplyKind";
  static constexpr std::array<std::string_view, 4> table = {"reply", "reply_all", "forward",
                                                            "forward_attachment"};
  // The span points into the static table, so it stays valid after the call.
  static std::span<const std::string_view> names() { return table; }
};

// An object of the eight texts (a key left out is empty; an unknown or repeated key is refused)
// or an array of at most eight strings in the same order.
template <>
struct Json<api::QuoteText> : Record<api::QuoteText> {
  using R = api::QuoteText;
  static constexpr std::string_view name = "QuoteText";
  static constexpr bool refuse_unknown = true;
  // The order here is also the order of the array form, so moving an entry changes what an array
  // means. The fourth string fills date and the eighth date_text, whose key in the object form is
  // "dateText".
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("wrote", &R::wrote).defaulted(),     member("forwarded", &R::forwarded).defaulted(),
        member("from", &R::from).defaulted(),       member("date", &R::date).defaulted(),
        member("subject", &R::subject).defaulted(), member("to", &R::to).defaulted(),
        member("cc", &R::cc).defaulted(),           member("dateText", &R::date_text).defaulted(),
    };
    return m;
  }
  // Hides the base's read in order to turn on the refusal of repeated keys. The flag is set on a
  // copy, so the caller's context is unchanged and values read after this one follow the caller's
  // own setting.
  static ReadResult read(JsonRef v, R& out, const ReadCtx& c) {
    ReadCtx strict = c;
    strict.refuses_repeats = true;
    // The base is named explicitly; a plain call to read would come back to this function without
    // end.
    return Record<R>::read(v, out, strict);
  }
};

}  // namespace vantrel::ipc

namespace vantrel::shell {

namespace {

using mail_commands::on_session;

// Turns the api's result into the type the interface receives. All parameters are taken by value,
// so they live in this coroutine's frame and do not depend on the lambda that called it.
rt::awaitable<std::expected<ipc::QuickReplyResult, proto::ErrorKind>> quick_reply_view(
    api::SessionHandle session, std::string id, api::ReplyKind kind, api::QuoteText text) {
  auto made = co_await api::quick_reply(std::move(session), std::move(id), kind, std::move(text));
  if (!made) co_return std::unexpected(made.error());
  // Filled by position, so the three values must stay in the order of QuickReplyResult's fields.
  co_return ipc::QuickReplyResult{made->draft_id, made->left_out, made->attachments_missing};
}

// load_invite_answers works on a reference to the session. Taking the handle by value keeps it in
// this frame until the answers have arrived, which a plain lambda returning the inner awaitable
// would not do.
rt::awaitable<api::KindResult<proto::InviteAnswers>> invite_answers_view(
    api::SessionHandle session) {
  auto answers = co_await api::load_invite_answers(*session);
  if (!answers) co_return std::unexpected(answers.error());
  co_return std::move(*answers);
}

}  // namespace

// Each handler wraps its arguments in an operation that receives the session handle, and
// on_session is told the type of the answer: void where the command only reports success or
// failure.
void add_mail_extra_commands(CommandRegistry& registry) {
  using Text = std::string;
  registry.add("mail_reply",
               async_command(state<Mail>("s"), arg<Text>("id"), arg<api::ReplyKind>("kind"),
                             arg<api::QuoteText>("text"),
                             [](Mail& mail, Text id, api::ReplyKind kind, api::QuoteText text) {
                               // The operation is mutable so that its captures can be moved on
                               // into the call; in a const closure std::move would copy them
                               // instead. Having given its texts away, it is good for one call
                               // only.
                               return on_session<ipc::QuickReplyResult>(
                                   mail, [id = std::move(id), kind,
                                          text = std::move(text)](api::SessionHandle s) mutable {
                                     return quick_reply_view(std::move(s), std::move(id), kind,
                                                             std::move(text));
                                   });
                             }));
  registry.add("mail_follow_up_set",
               async_command(state<Mail>("s"), arg<Text>("messageId"), arg<std::uint64_t>("due"),
                             [](Mail& mail, Text id, std::uint64_t due) {
                               return on_session<void>(
                                   mail, [id = std::move(id), due](api::SessionHandle s) mutable {
                                     // due is handed over exactly as it was received, with no
                                     // range check at this level.
                                     return api::follow_up_set(std::move(s), std::move(id), due);
                                   });
                             }));
  registry.add("mail_follow_up_clear",
               async_command(state<Mail>("s"), arg<Text>("messageId"), [](Mail& mail, Text id) {
                 return on_session<void>(mail, [id = std::move(id)](api::SessionHandle s) mutable {
                   return api::follow_up_clear(std::move(s), std::move(id));
                 });
               }));
  registry.add("mail_follow_ups", async_command(state<Mail>("s"), [](Mail& mail) {
                 return on_session<std::vector<ipc::FollowUpView>>(
                     mail, [](api::SessionHandle s) { return api::follow_ups_list(std::move(s)); });
               }));
  registry.add(
      "mail_invite_respond",
      async_command(
          state<Mail>("s"), arg<Text>("messageId"), arg<std::uint32_t>("index"),
          arg<proto::InviteAnswer>("answer"), arg<Text>("subject"), opt_arg<Text>("comment"),
          [](Mail& mail, Text id, std::uint32_t index, proto::InviteAnswer answer, Text subject,
             std::optional<Text> comment) {
            // The optional comment is settled while the operation is built: one left out becomes
            // an empty text, so respond_to_invite gets the same value for a missing comment and
            // for "".
            return on_session<Text>(
                mail,
                [id = std::move(id), index, answer, subject = std::move(subject),
                 comment = std::move(comment).value_or(Text{})](api::SessionHandle s) mutable {
                  return api::respond_to_invite(std::move(s), std::move(id), index, answer,
                                                std::move(subject), std::move(comment));
                });
          }));
  // Goes through invite_answers_view, unlike mail_follow_ups, whose api call takes the handle by
  // value and can be returned directly.
  registry.add("mail_invite_answers", async_command(state<Mail>("s"), [](Mail& mail) {
                 return on_session<proto::InviteAnswers>(
                     mail, [](api::SessionHandle s) { return invite_answers_view(std::move(s)); });
               }));
  // The draft's id arrives under "draftId" and the meeting as one object. Both are moved through
  // the operation into the api call, and the reply describes an attachment of the draft.
  registry.add("compose_attach_invite",
               async_command(state<Mail>("s"), arg<Text>("draftId"), arg<ipc::NewInvite>("invite"),
                             [](Mail& mail, Text draft, ipc::NewInvite invite) {
                               return on_session<ipc::DraftAttachmentView>(
                                   mail, [draft = std::move(draft), invite = std::move(invite)](
                                             api::SessionHandle s) mutable {
                                     return api::attach_invite_to_draft(
                                         std::move(s), std::move(draft), std::move(invite));
                                   });
                             }));
}

}  // namespace vantrel::shell
