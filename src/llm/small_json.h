// The small JSON answers of an LLM server's side routes (a llama-server's /props, /slots and
// /tokenize): one capped fetch, so that a server answering something else (a large or
// endless body, a page of HTML, an error, silence) costs a bounded wait and a bounded buffer
// and reads as no answer.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/json.h"

namespace kb::llm {

struct SmallJsonRequest {
  std::string root;           // the server's URL without a path (trailing slashes dropped)
  std::string route;          // "/props"
  std::optional<json> body;   // POSTed as application/json when given; else a GET
  double step_timeout = 0.5;  // seconds each network step may wait
  size_t max_bytes = 1 << 20; // the largest body read; a longer one is no answer
};

// The parsed body of a 200 answer. Nothing when the server cannot be reached, a step waits
// longer than `step_timeout`, the status is another, the body is longer than `max_bytes`
// (its reading stops there) or is not JSON. Follows no redirect; never throws.
std::optional<json> fetch_small_json(const SmallJsonRequest& request);

}  // namespace kb::llm
