// The two typed extraction roads of the orchestrator, tried before the generic
// extraction: the product road (a datasheet by the product profile, written as a product
// page) and the type-profile road (a document by its type's profile, written as a summary
// page with the profile's sections as outline). Each road declines (nothing) when it does
// not apply or its extraction gives nothing usable, printing why; its exceptions are the
// orchestrator's to catch.
//
// Thread-safety: no state; the model call is passed in (the build role's client when
// none is given).
#pragma once

#include <optional>
#include <string>

#include "doctypes/profiles.h"
#include "ingest/orchestrator.h"

namespace kb::ingest {

// The token budget of both roads' first call (doubled on the retry).
inline constexpr int64_t TYPED_MAX_TOKENS = 2048;

// The call under the shared retry rule; an empty retry object keeps the first answer.
doctypes::ExtractCall typed_call(const CallFn& call);

// Whether a chosen type takes the product road: its Chinese normalised name passes the
// product test, or its id is the product type's (dt:0), so a renamed product type keeps it.
bool chosen_is_product(const std::string& chosen_type);

// The profile name the type-profile road would use, or nothing: the chosen type
// normalised in the entry language when it has a profile there; without a choice, the
// type detected in the document language, translated into the entry language.
std::optional<std::string> profile_name_for(const RoadInput& input);

std::optional<fs::path> product_road(const RoadInput& input, const CallFn& call = {});
std::optional<fs::path> type_profile_road(const RoadInput& input, const CallFn& call = {});

// Installs both roads into the orchestrator (keeping its other hooks) and the profiles
// as the source of the generic prompt's attribute examples.
void install_roads();

}  // namespace kb::ingest
