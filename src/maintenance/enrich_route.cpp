/*
 * Turns one enrichment request into a queued job. handle_enrich takes a stamp for the job and
 * picks a form by content type; each form confirms that the target entry exists before it looks at
 * the material. The bytes or the fetched text then go with an EnrichTarget to add_job, and the
 * answer names the job. Failures travel as exceptions up to handle_enrich, which answers 400
 * unless an answer has already gone out.
 */
#include "maintenance/enrich_route.h"

#include <ctime>

#include "convert/dispatcher.h"
#include "convert/url_text.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "ingest/chunked.h"
#include "maintenance/enrich_loop.h"
#include "maintenance/enrich_queue.h"
#include "settings/config.h"

namespace kb::maintenance {
namespace {

using http::Handler;

// Whether <page_dir>/<main_file> is a page of the live wiki.
bool entry_exists(const std::string& page_dir, const std::string& main_file) {
  if (main_file.empty()) return false;
  try {
    return core::is_file(core::join_inside(settings::paths_for().wiki / page_dir, main_file));
  } catch (const std::exception&) {
    // A lookup that throws counts as a missing entry, so the client gets the plain 404 rather than
    // a 400 with the reason.
    return false;
  }
}

void send_missing_entry(Handler& h) { h._send_error(404, "要加深的條目不存在", "The entry to enrich does not exist"); }

void send_queued(Handler& h, const std::string& job) {
  // add_job has already run as the caller's argument, so the loop wakes to a queue that holds the
  // job.
  wake_enrich_loop();
  h._send(200, json{{"ok", true}, {"queued", job}});
}

// A text field of the JSON body: absent or null is empty; another type is refused.
std::string body_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw core::ValueError(std::string("'") + key + "' must be a string");
  return it->get<std::string>();
}

void upload_form(Handler& h, const std::string& stamp) {
  const auto boundary = h._multipart_boundary();
  if (!boundary) {
    h._send_error(400, "缺少 boundary", "Missing boundary");
    return;
  }
  const std::string body = h._read_body(http::upload_limit());
  http::MultipartForm form = h._parse_multipart_full(body, *boundary);
  // A field the form lacks reads as empty; without main_file the request therefore ends in the 404
  // below.
  auto field = [&form](const char* key) {
    auto it = form.fields.find(key);
    return it == form.fields.end() ? std::string() : it->second;
  };
  const std::string main_file = core::last_component_or_empty(field("main_file"));
  const std::string page_dir = map_page_dir(field("page_dir"));
  if (!entry_exists(page_dir, main_file)) {
    send_missing_entry(h);
    return;
  }
  if (form.files.empty()) {
    h._send_error(400, "沒有收到檔案", "No file received");
    return;
  }
  // Only the first file of the form is used. The binding is a reference, so the upload is not
  // copied here.
  auto& [name, data] = form.files.front();
  if (name.empty()) throw core::ValueError("invalid name");
  // Lower-cased so that "Report.PDF" looks up the converter for ".pdf".
  const std::string ext = core::ascii_lower(fs::path(name).extension().string());
  if (!convert::converter_for(ext)) {
    h._send_error(400, "不支援的格式:" + name, "Unsupported format: " + name);
    return;
  }
  EnrichTarget target{main_file, core::one_line(name), KIND_FILE, page_dir};
  send_queued(h, add_job(stamp, name, data, target));
}

void address_form(Handler& h, const std::string& stamp) {
  const json body = h._json_body();
  const std::string main_file = core::last_component_or_empty(body_text(body, "main_file"));
  const std::string page_dir = map_page_dir(body_text(body, "page_dir"));
  const std::string url = core::trim(body_text(body, "url"));
  if (!entry_exists(page_dir, main_file)) {
    send_missing_entry(h);
    return;
  }
  if (!core::starts_with_ci(url, "http://") && !core::starts_with_ci(url, "https://")) {
    h._send_error(400, "請提供 http/https 網址", "Please provide an http/https URL");
    return;
  }
  const auto [title, text] = convert::fetch_url_text(url);
  if (core::trim(text).empty()) {
    h._send_error(400, "這個網址抓不到可用文字", "Could not extract usable text from this URL");
    return;
  }
  // A page no build could take is refused now, with the reason, rather than queued (the
  // 400 below carries the DocumentTooLong text).
  ingest::refuse_too_many_chunks(static_cast<int64_t>(core::cp_length(text)));
  const std::string clean_title = core::trim(core::one_line(title));
  // The label is "title（address）", or the address alone when the page has no title; both are
  // forced onto one line.
  const std::string label = clean_title.empty() ? core::one_line(url) : clean_title + "（" + core::one_line(url) + "）";
  EnrichTarget target{main_file, label, KIND_URL, page_dir};
  send_queued(h, add_job(stamp, "url.md", text, target));
}

}  // namespace

void handle_enrich(Handler& h) {
  // Taken before the form runs, so the stamp is the time the request came in, not the time a slow
  // fetch ended.
  const std::string stamp = job_stamp(std::time(nullptr));
  try {
    if (core::contains(h.header("Content-Type"), "multipart/form-data"))
      upload_form(h, stamp);
    else
      address_form(h, stamp);
  } catch (const http::HttpError&) {
    // Passed on unchanged instead of becoming the 400 below.
    throw;
  } catch (const std::exception& e) {
    if (!h.answered()) h._send_error(400, e);
  }
}

}  // namespace kb::maintenance
