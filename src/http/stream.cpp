/*
 * Sends a JSON-lines answer over a borrowed connection: begin writes the head, then write turns a
 * record into text and hands it to write_line.
 */
#include "http/stream.h"

#include "http/connection.h"

namespace kb::http {

JsonLinesStream::JsonLinesStream(Connection& connection) : connection_(connection) {}

bool JsonLinesStream::begin(int status, const Headers& headers) {
  std::lock_guard lock(write_mutex_);
  return connection_.write_all(format_head(status, headers));
}

bool JsonLinesStream::write(const json& record) { return write_line(core::dump_compact(record)); }

bool JsonLinesStream::write_line(std::string_view line) {
  // Built before the lock is taken, so other writers wait for the send, not the copy.
  std::string piece;
  piece.reserve(line.size() + 1);
  piece.append(line);
  piece.push_back('\n');
  std::lock_guard lock(write_mutex_);
  return connection_.write_all(piece);
}

bool JsonLinesStream::gone() const { return connection_.gone(); }

}  // namespace kb::http
