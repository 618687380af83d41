#pragma once
// The loaded form of a compose draft that is no longer needed.

#include "vantrel/api/compose/compose_store.hpp"

namespace vantrel::api::compose {

// As `loaded_from_compose_draft`, from a draft given up: each attachment's content is released
// as soon as it is copied into its zeroing buffer, so two copies of one file never coexist.
records::LoadedDraft loaded_from_compose_draft(ComposeDraft&& draft);

}  // namespace vantrel::api::compose
