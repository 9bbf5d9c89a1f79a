/*
 * Answers the HTTP requests that make, read, list, download and delete reports. handle_report
 * turns the request body into arguments for the build_report tool and sends back the tool's
 * answer; the other handlers work on the report folder through the store functions. The content,
 * file and list handlers pass a report's stem to may_open before giving anything out. Names from a
 * query are cut to their last path component before they are joined to a folder. register_routes
 * ties the handlers to their paths and queues a clean-up of unfinished saves.
 */
#include "report/routes.h"

#include <algorithm>
#include <set>

#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/gate.h"
#include "http/response.h"
#include "http/server.h"
#include "http/startup_tidy.h"
#include "chat/tools.h"
#include "report/store.h"
#include "report/localize.h"
#include "report/tool.h"
#include "settings/config.h"

namespace kb::report {
namespace {

// Each handler that uses the folder asks for it once and passes the same value on, so one request
// works on one base throughout.
fs::path base_dir() { return settings::paths_for().base; }

// Whether the request's viewer may open the report of this stem.
bool may_open(http::Handler& h, const fs::path& base, const std::string& stem) {
  const auto access = http::service().access();
  const std::optional<json> viewer = h._viewer();
  const std::string acl = report_acl(base, stem);
  try {
    // With no access object configured, the admin-only rule below decides instead. An exception
    // from either check counts as a refusal.
    if (access) return access->can_read_report(viewer, acl);
    return http::AdminOnlyAccess().can_read_report(viewer, acl);
  } catch (const std::exception&) {
    return false;
  }
}

// A text field of the body: trimmed; a non-text value counts as absent.
std::string body_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return core::trim(it->get<std::string>());
}

// A list field of the body: the non-blank text items, trimmed; a text is a list of one.
json body_list(const json& body, const char* key) {
  json out = json::array();
  auto it = body.find(key);
  if (it == body.end()) return out;
  auto take = [&](const json& v) {
    if (!v.is_string()) return;
    const std::string t = core::trim(v.get<std::string>());
    if (!t.empty()) out.push_back(t);
  };
  if (it->is_array()) {
    for (const auto& v : *it) take(v);
  } else {
    take(*it);
  }
  return out;
}

// Ticks the marked candidates of a card and puts the marked entries it lacks in front.
void apply_marks(chat::ToolContext& ctx, json& card, const json& marked) {
  // A reference into the card: the changes below alter the answer the caller sends.
  json& candidates = card["candidates"];
  if (!candidates.is_array()) candidates = json::array();
  std::set<std::string> listed;
  for (auto& c : candidates) {
    const std::string file = core::get_string(c, "file");
    listed.insert(file);
    // Written for each candidate, so a suggestion the tool made is cleared when the file is not
    // among the marks.
    c["suggested"] = std::find(marked.begin(), marked.end(), json(file)) != marked.end();
  }
  for (const auto& m : marked) {
    const std::string file = m.get<std::string>();
    // Covers files already on the card and repeats within marked, since a file is added to listed
    // once its entry has loaded.
    if (listed.count(file)) continue;
    std::optional<json> entry;
    try {
      entry = _load_entry(ctx, file);
    } catch (const std::exception&) {
      entry.reset();
    }
    // A mark whose entry is missing or fails to load is passed over; the rest of the card is still
    // sent.
    if (!entry) continue;
    listed.insert(file);
    // Each insert goes to the very front, so missing marks x and y end up as y, x. The score is
    // 0.0 because the file comes from the request, not from the tool's candidates.
    candidates.insert(candidates.begin(), json{{"file", file},
                                               {"title", entry_title(*entry)},
                                               {"doc_type", core::get_string(*entry, "doc_type")},
                                               {"score", 0.0},
                                               {"suggested", true}});
  }
}

}  // namespace

void handle_report(http::Handler& h) {
  const json body = h._json_body();
  const std::string lang = core::lower(body_text(body, "lang"));
  const std::string topic = body_text(body, "topic");
  std::string title = body_text(body, "title");
  // A request without a title borrows the first 40 code points of the topic, so a multi-byte
  // character is not cut in half.
  if (title.empty()) title = core::cp_prefix(topic, 40);
  if (title.empty()) title = lang == "en" ? "Knowledge base report" : "知識庫彙整報告";
  if (topic.empty()) return h._send_error(400, "缺少主題", "Missing topic");
  try {
    chat::ToolContext ctx = chat::tool_context(h, lang, std::nullopt);
    json args = {{"title", title},
                 {"topic", topic},
                 {"exclude", body_list(body, "exclude")},
                 {"context_summary", body_text(body, "context_summary")}};
    // The card branch returns before files and format are read; those count only for the request
    // that builds the report.
    if (core::truthy(body.value("pick", json(false)))) {
      args["confirm"] = true;
      json answer = chat::run("build_report", ctx, args, {});
      const json marked = body_list(body, "marked");
      // Marks are applied only when the answer holds a confirm object; any other answer goes out
      // unchanged.
      if (answer.is_object() && answer.contains("confirm") && answer["confirm"].is_object() && !marked.empty())
        apply_marks(ctx, answer["confirm"], marked);
      return h._send(200, answer);
    }
    json files = json::array();
    // Folders in the request are dropped: "other/a.md" becomes "summaries/a.md".
    for (const auto& f : body_list(body, "files"))
      files.push_back("summaries/" + core::last_component_or_empty(f.get<std::string>()));
    args["files"] = files;
    args["format"] = body_text(body, "format");
    args["confirm"] = false;
    h._send(200, chat::run("build_report", ctx, args, {}));
  } catch (const std::exception& e) {
    // Covers failures of the tool and of applying the marks alike; both language versions carry
    // the same reason.
    const std::string why = h._err(e);
    h._send_error(500, "產生報告失敗:" + why, "Failed to generate the report: " + why);
  }
}

std::string report_content_type(const std::string& file_name) {
  const std::string ext = core::ascii_lower(fs::path(file_name).extension().string());
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

std::string content_disposition(const std::string& ascii_name, const std::string& display_name) {
  // The fixed "attachment" makes a browser save the file instead of showing it.
  return http::content_disposition("attachment", ascii_name, display_name);
}

void handle_report_content(http::Handler& h) {
  const fs::path base = base_dir();
  const std::string stem = core::last_component_or_empty(h._query_or("f", ""));
  std::optional<json> stored;
  if (!stem.empty()) stored = read_report(base, stem);
  // may_open runs only once the JSON has been read. Here f is a stem without extension; the file
  // handler takes a full file name.
  if (!stored || !may_open(h, base, stem))
    return h._send_error(404, "找不到這份報告的內容", "No content found for this report");
  h._send(200, *stored);
}

void handle_report_file(http::Handler& h) {
  const fs::path base = base_dir();
  const fs::path dir = reports_dir(base);
  const std::string name = core::last_component_or_empty(h._query_or("f", ""));
  auto not_found = [&] { h._send_error(404, "報告不存在", "Report not found"); };
  if (name.empty()) return not_found();
  const std::string ext = core::ascii_lower(fs::path(name).extension().string());
  // Keeps the .json and .acl files, which share the folder and stem, out of the download route.
  if (ext != ".docx" && ext != ".pdf") return not_found();
  const fs::path file = dir / name;
  std::error_code ec;
  // is_regular_file follows links, so the is_inside test is needed to refuse a link whose target
  // lies outside the folder.
  if (!fs::is_regular_file(file, ec) || !core::is_inside(dir, file)) return not_found();
  const std::string stem = stem_of(name);
  // Access belongs to the stem: x.docx and x.pdf are both judged by x.acl.
  if (!may_open(h, base, stem)) return not_found();
  const auto bytes = core::read_file_if_exists(file);
  // The file can vanish between the test above and the read, for instance through a delete
  // request.
  if (!bytes) return not_found();
  // Two names are sent. For 20240102_030405_Budget.pdf the ASCII one is
  // report_Budget_20240102.pdf; the display one starts with the prefix in the report's language.
  const std::string display = download_name(name, report_lang(base, stem));
  h._send_bytes(200, *bytes, report_content_type(name),
                {{"Content-Disposition", content_disposition(download_name_ascii(name), display)}});
}

void handle_report_list(http::Handler& h) {
  const fs::path base = base_dir();
  json reports = json::array();
  for (const auto& entry : list_reports(base))
    if (may_open(h, base, entry["stem"].get<std::string>())) reports.push_back(entry);
  // keep is the setting prune_reports takes as the number of reports to retain; zero or less turns
  // pruning off.
  h._send(200, json{{"reports", std::move(reports)}, {"keep", settings::current()->report_keep}});
}

void handle_report_delete(http::Handler& h) {
  const json body = h._json_body();
  const fs::path base = base_dir();
  std::string stem;
  if (auto it = body.find("stem"); it != body.end() && !it->is_null()) {
    // Anything but a text or null would otherwise read as "no stem" and delete everything.
    if (!it->is_string()) return h._send(400, json{{"error", "invalid json"}});
    stem = core::trim(it->get<std::string>());
  }
  json removed = json::array();
  // A missing, null or blank stem selects the branch that deletes all listed reports.
  if (!stem.empty()) {
    for (const auto& name : delete_report(base, stem)) removed.push_back(name);
    if (removed.empty()) return h._send_error(404, "找不到這份報告", "Report not found");
  } else {
    // Goes by the listing, which leaves out reports without their .json, so a save still in
    // progress is not touched.
    for (const auto& entry : list_reports(base))
      for (const auto& name : delete_report(base, entry["stem"].get<std::string>())) removed.push_back(name);
  }
  // Must be taken before removed is moved from below. It counts files, not reports: one with
  // .docx, .pdf, .json and .acl adds 4.
  const size_t count = removed.size();
  h._send(200, json{{"removed", std::move(removed)}, {"count", count}});
}

void register_routes(http::RouteTable& table) {
  table.set_handler("POST", "/api/report", handle_report);
  table.set_handler("GET", "/api/report/content", handle_report_content);
  table.set_handler("GET", "/api/report/file", handle_report_file);
  table.set_handler("GET", "/api/report/list", handle_report_list);
  table.set_handler("POST", "/api/report/delete", handle_report_delete);
  // Only queued here; the base folder is looked up when the task runs. Stems held by running saves
  // are skipped by remove_partial_reports.
  http::startup_tidy().push_back([] {
    const size_t removed = remove_partial_reports(settings::paths_for().base);
    if (removed > 0) core::say("  [report] 移除 " + std::to_string(removed) + " 個上次中斷時沒存完的報告檔");
  });
}

}  // namespace kb::report
