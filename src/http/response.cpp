#include "http/response.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

#include <ctime>

#include "settings/version.h"

namespace kb::http {

std::string reason_phrase(int status) {
  namespace bh = boost::beast::http;
  const auto text = bh::obsolete_reason(static_cast<bh::status>(status));
  if (text.empty() || text == "<unknown-status>") return "Unknown";
  return std::string(text);
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string server_header() { return std::string(settings::APP_NAME) + "/" + settings::VERSION; }

std::string format_head(int status, const Headers& headers) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  head += "Server: " + server_header() + "\r\n";
  head += "Date: " + http_date() + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

namespace {
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string format_error_page(int status, std::string_view message) {
  const std::string reason = reason_phrase(status);
  const std::string body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error " +
                           std::to_string(status) + "</title></head>\n<body>\n<h1>" + std::to_string(status) + " " +
                           html_escape(reason) + "</h1>\n<p>" + html_escape(message) + "</p>\n</body>\n</html>\n";
  const Headers headers = {{"Connection", "close"},
                           {"Content-Type", "text/html;charset=utf-8"},
                           {"Content-Length", std::to_string(body.size())}};
  return format_head(status, headers) + body;
}

}  // namespace kb::http
