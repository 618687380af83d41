#pragma once
// The account's spam filter as arrivals use it: the features of one message, the model built from
// the stored reports, and the session's cached model. The sample, the model's maps and the score
// are core-mail's (`mailbox/spam.hpp`); the stored rows are read by `records::spam_records`.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/records/spam_jobs.hpp"
#include "vantrel/mail/mailbox/spam.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

struct Session;
using SessionHandle = std::shared_ptr<Session>;

inline constexpr std::size_t kSpamModelSamplesMax = 5'000;
inline constexpr std::size_t kSpamWordsPerTextMax = 4'000;
inline constexpr std::size_t kSpamReportIdsMax = 200;
inline constexpr std::string_view kSpamLogTarget = "vantrel::api::session::spam";
// The synced form of a sample: "account/" "spam." and the item id in lower-case hex.
inline constexpr std::string_view kSpamRecordSpace = "account/";
inline constexpr std::string_view kSpamRecordPrefix = "spam.";

// The message reduced to at most 512 feature hashes, ascending, without repeats: the sender
// ("f:"), the shouting and the exclaiming subject, the number of links in the body, the known
// phrases of the body or subject, an empty body ("r:"/"p:"), then the subject's and the body's
// words ("s:"/"w:"; split at what is neither a letter or digit nor '$', '\'' or '€', 2 to 24
// characters, lower-cased, 4,000 a text; the body's stop once 512 hashes are held).
std::vector<std::uint32_t> spam_features(std::string_view sender, std::string_view subject,
                                         std::string_view body);

// The model of the newest 5,000 samples (by `at`, equal times in the given order); every count
// saturates.
mail::SpamModel build_spam_model(const records::SpamRecords& samples);

// The session's model: the cached one, else none. Putting one in replaces it; emptying it makes
// the next arrival build it again (after training). The cache's mutex is held only to copy or
// swap the pointer.
std::shared_ptr<const mail::SpamModel> spam_model_cached(const Session& session);
void spam_model_cache_put(const Session& session, std::shared_ptr<const mail::SpamModel> model);
void spam_model_cache_clear(const Session& session);

// The user's report of messages as spam (`spam`) or as not spam: 1 to 200 ids (else
// invalid_setting), each of 32 hex digits (else not_found). Of the received messages among them
// (none: not_found) each gets one sample of its features at the session's now, its content
// fetched from the own device holding it when it is not here (a message whose content cannot be
// had gets none); the samples are written in one transaction, replacing the message's earlier
// one; the cached model is emptied; the messages move to Spam, or to the Inbox; the samples go
// to the own devices as "spam.<id>" records in one batch (a failure is logged,
// "spam_sync_failed", and the training stands). Answers the number of received ids, repeats
// counted, saturating.
rt::awaitable<KindResult<std::uint32_t>> train_spam_filter(SessionHandle session,
                                                           std::vector<std::string> ids, bool spam);

}  // namespace vantrel::api
