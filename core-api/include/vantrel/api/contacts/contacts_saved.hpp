#pragma once
// Waiting for a change of the contact book to be saved, for the operations whose change counts
// only once it is stored (a contact added from a request or an acceptance, a contact marked
// verified by its invite): the change's persistence run (`ContactsOps::save_hook`) is awaited
// and a book that could not be saved turns the operation into that failure. The change itself
// stays in the book; the next run saves it again.

#include <cstdint>
#include <memory>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/session/session.hpp"

namespace vantrel::api {

// Under the work lock: when run `run` (the number `save_hook` answered) has not finished yet, it
// runs here (the spawned run then finds itself done) and answers its save's kind; when it or a
// newer one has, the book is saved once more, which writes nothing when the finished run saved
// it, and that save's kind is the answer.
rt::awaitable<KindResult<void>> contacts_saved(std::shared_ptr<ContactsState> state,
                                               std::uint64_t run);

}  // namespace vantrel::api
