// A streamed answer of JSON lines (the chat): the head once, then one record per line.
//
// Thread-safety: several threads of one request (the request thread and a keep-alive
// thread) may write to one stream. Each line is written and flushed as one piece while
// holding write_mutex_, so lines never interleave. After the client has gone every write
// returns false at once; writers poll gone() to stop their work early. The stream lives
// as long as the request's Handler: helper threads must be joined before the route returns.
#pragma once

#include <mutex>
#include <string_view>

#include "core/json.h"
#include "http/response.h"

namespace kb::http {

class Connection;

class JsonLinesStream {
 public:
  explicit JsonLinesStream(Connection& connection);

  // Writes the status line, Server, Date and these headers in order. Called once.
  bool begin(int status, const Headers& headers);
  // The record as compact JSON (non-ASCII as is) and a line feed; false when the client
  // has gone.
  bool write(const json& record);
  // A line of text as it is, with a line feed added.
  bool write_line(std::string_view line);
  bool gone() const;

 private:
  Connection& connection_;
  std::mutex write_mutex_;  // guards every write to connection_
};

}  // namespace kb::http
