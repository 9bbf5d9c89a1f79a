// Reading the fields of a backend route's JSON body: the one text-field reader, the
// quantisation, the whole numbers and the launch parameters of a llama.cpp start or save.
#pragma once

#include <string>

#include "core/json.h"

namespace kb::backends {

// Absent, null, false, 0 or empty: the empty text; a text as it is; any other value its
// text form. Trimmed when asked.
std::string body_text(const json& body, const char* key, bool trimmed = true);

// The trimmed `quant`: "4bit", "8bit" or "bf16"; anything else (absent included) "4bit".
std::string body_quant(const json& body);

// An integer unchanged, a fractional number cut toward zero, a text of a whole number
// (optionally signed) as that number; anything else 0.
int64_t whole_number(const json& value);

// The launch parameters a request carries: the nine keys always, mmproj and
// mmproj_offload only when the body has them.
json _llama_params(const json& body);

}  // namespace kb::backends
