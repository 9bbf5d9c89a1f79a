// The cloud test: one small paid request (at most 5 tokens) that proves a base URL, key and
// model work, through the one LLM client (no redirects, TLS verified, the key in a header
// only). The saved key goes only to the saved base URL's scheme, host and port; a test of
// another address must carry its own key. The key appears in no answer or error text.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace kb::backends {

struct CloudTestAnswer {
  int status = 200;
  json body;
};

// `err` gives an error's text in the request's UI language; `no_key` the "no key yet" text.
CloudTestAnswer cloud_test(const json& body, const std::function<std::string(const std::exception&)>& err,
                           const std::string& no_key);

// The text with every occurrence of the secret replaced by "***" (nothing for an empty one).
std::string redact(const std::string& text, const std::string& secret);

}  // namespace kb::backends
