/*
 * Serves the web requests around document intake: bringing files in, browsing folders, managing
 * the queue and the failed list, and showing staged text, originals and status. Upload and folder
 * import both pass through the intake under intake_mutex with a freshly built index, and wake the
 * conversion loop only when something was saved or updated. The handlers share no state of their
 * own; they work on the folders from settings::paths_for and on a pause flag file. Status and
 * originals depend on what the viewer may read. Registration at the end ties the handlers to their
 * paths and hands the two worker loops to the server's startup hooks.
 */
#include "ingest/routes.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/errors.h"
#include "core/console.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/handler.h"
#include "http/response.h"
#include "http/server.h"
#include "ingest/folder_picker.h"
#include "ingest/intake.h"
#include "ingest/loops.h"
#include "ingest/metrics.h"
#include "ingest/progress.h"
#include "ingest/roads.h"
#include "ingest/status.h"
#include "settings/config.h"

namespace kb::ingest {
namespace {

using http::Handler;

// The error_code form does not throw: a path that cannot be examined simply counts as no folder.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The folder a request names; nothing when the path is refused or is no folder.
std::optional<fs::path> requested_folder(const std::string& sent) {
  const auto path = core::request_path(sent, settings::env_text("HOME", "/"));
  if (!path || !is_folder(*path)) return std::nullopt;
  return path;
}

// Reads a field without trusting its type: missing or null gives an empty string, a string comes
// back as it is, and anything else as compact JSON, so the number 5 becomes "5".
std::string text_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return core::dump_compact(*it);
}

// Only the last extension counts, in lower case: "A.PDF" gives application/pdf, while "a.tar.gz"
// is looked up as ".gz", is not in the table and falls to application/octet-stream, as does a name
// without an extension.
std::string source_ctype(const std::string& name) {
  const std::string ext = core::ascii_lower(fs::path(name).extension().string());
  static const std::pair<const char*, const char*> table[] = {
      {".md", "text/plain"},
      {".markdown", "text/plain"},
      {".txt", "text/plain"},
      {".csv", "text/plain"},
      {".log", "text/plain"},
      {".json", "text/plain"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      // The platform's usual guesses for the other kept uploads.
      {".pdf", "application/pdf"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".html", "text/html"},
  };
  for (const auto& [suffix, type] : table)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

// Checks the content type and the boundary before the body is read, so a malformed request is
// refused without receiving the file data. Parsing only collects the parts; the intake follows in
// one go.
void upload(Handler& h) {
  const std::string content_type = h.header("Content-Type");
  if (!core::contains(content_type, "multipart/form-data")) {
    h._send_error(400, "需要 multipart/form-data", "multipart/form-data required");
    return;
  }
  const auto boundary = h._multipart_boundary();
  if (!boundary) {
    h._send_error(400, "缺少 boundary", "Missing boundary");
    return;
  }
  // The view below points into this object's bytes, so body_file must stay alive for as long as
  // body is used.
  const auto body_file = h._read_body_to_file(http::upload_limit());
  const std::string_view body = body_file->bytes();
  const std::string doc_type = h._query_or("doc_type", "");
  const std::string ui_lang = h._ui_lang();
  IntakeLists lists;
  std::vector<IntakeFile> files;
  h._parse_multipart(body, *boundary, [&](const http::UploadPart& file, http::UploadResult&) {
    if (file.name.empty()) {
      // Never dropped unseen: the sender learns which part was not taken and why.
      lists.rejected.push_back(file.shown + "(" + h._m("無法讀取檔名", "file name cannot be read") + ")");
      return;
    }
    files.push_back(IntakeFile{file.name, file.data});
  });
  {
    // Taken only after the whole body has arrived and been parsed, so a slow upload does not hold
    // up other intakes. The index is built under the same lock that covers the take-in; built
    // earlier, it could miss files another request has just added.
    std::lock_guard<std::mutex> intake(intake_mutex());
    ImportIndex index = _import_index();
    take_in_all(files, index, lists, doc_type, ui_lang);
  }
  // Outside the lock's block, so the woken loop does not find the intake still held by this
  // request. Skipped and rejected files alone give conversion nothing to do.
  if (!lists.saved.empty() || !lists.updated.empty()) wake_convert_loop();
  h._send(200, json{{"saved", lists.saved},
                    {"rejected", lists.rejected},
                    {"skipped", lists.skipped},
                    {"updated", lists.updated},
                    {"doc_type", doc_type}});
}

// Works in two passes: first collect and sort the paths, then take the files in one by one. A file
// that fails becomes a line in the rejected list and the rest go on.
void import_folder(Handler& h) {
  const json body = h._json_body();
  const std::string sent = text_field(body, "path");
  std::string path = core::trim(sent);
  // A path pasted with quotes around it loses exactly that pair; an unpaired quote at either end
  // is trimmed as well. A lone quote character thus ends up empty and gets the missing-path
  // answer.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  else path = core::trim_chars(path, "\"");
  if (path.empty()) {
    h._send_error(400, "缺少資料夾路徑", "Missing folder path");
    return;
  }
  const auto found = requested_folder(path);
  if (!found) {
    h._send_error(400, "找不到資料夾:" + sent, "Folder not found: " + sent);
    return;
  }
  const fs::path& folder = *found;
  // Subfolders are included unless the request says otherwise: leaving the field out means true.
  const bool recursive = body.contains("recursive") ? core::truthy(body["recursive"]) : true;
  const std::string doc_type = text_field(body, "doc_type");
  std::vector<fs::path> files;
  std::error_code ec;
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      // A separate error code for the entry keeps a single unreadable file from ending the walk,
      // whose condition tests ec.
      std::error_code fec;
      if (it->is_regular_file(fec)) files.push_back(it->path());
    }
  } else {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (it->is_regular_file(fec)) files.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the order of intake, and so the order of the
  // result lists, repeatable.
  std::sort(files.begin(), files.end());
  std::lock_guard<std::mutex> intake(intake_mutex());
  // One index serves every file of the folder, so it has to be built under the lock and the lock
  // kept through the loop.
  ImportIndex index = _import_index();
  IntakeLists lists;
  int scanned = 0;
  const std::string ui_lang = h._ui_lang();
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    // Names of other kinds are passed over silently, neither counted nor rejected: five files of
    // which two have names that are not allowed give a scanned count of 3.
    if (!is_allowed_name(name)) continue;
    ++scanned;
    std::string data;
    // Reading and taking in have separate try blocks so the rejected entry can say which of them
    // failed. A failed read must skip the take-in, or an empty document would be offered to it.
    try {
      data = core::read_file(file);
    } catch (const std::exception& e) {
      lists.rejected.push_back(name + "(讀取失敗:" + core::hide_paths(e.what()) + ")");
      continue;
    }
    try {
      take_in(name, data, index, lists, doc_type, ui_lang);
    } catch (const std::exception& e) {
      lists.rejected.push_back(name + "(寫入失敗:" + core::hide_paths(e.what()) + ")");
    }
  }
  core::say("  [import] " + folder.string() + "：掃描 " + std::to_string(scanned) + "、匯入 " +
            std::to_string(lists.saved.size()) + "、略過 " + std::to_string(lists.skipped.size()) + "、更新 " +
            std::to_string(lists.updated.size()) + "、拒絕 " + std::to_string(lists.rejected.size()));
  if (!lists.saved.empty() || !lists.updated.empty()) wake_convert_loop();
  h._send(200, json{{"imported", lists.saved},
                    {"skipped", lists.skipped},
                    {"updated", lists.updated},
                    {"rejected", lists.rejected},
                    {"scanned", scanned},
                    {"folder", folder.string()}});
}

// Without a path it answers with the starting points and the home folder; with one, the
// subfolders, the parent and a count of importable files. A folder that is missing or cannot be
// read is still a 200, with an error text in the body.
void list_dir(Handler& h) {
  const std::string raw = h._query_or("path", "");
  if (raw.empty()) {
#ifdef _WIN32
    const json roots = drive_roots([](const std::string& root) {
      std::error_code ec;
      return fs::exists(fs::path(root), ec);
    });
    const std::string home = settings::env_text("USERPROFILE", settings::env_text("HOME", "C:\\"));
#else
    const json roots = json::array({json{{"name", "/"}, {"path", "/"}}});
    const std::string home = settings::env_text("HOME", "/");
#endif
    h._send(200, json{{"path", ""},
                      {"parent", nullptr},
                      {"roots", roots},
                      {"home", home},
                      {"dirs", json::array()},
                      {"file_count", 0}});
    return;
  }
  // Keeps dirs and roots as empty arrays beside the error, so a client can read the lists the same
  // way in either case.
  auto empty_with = [&](const std::string& error) {
    h._send(200, json{{"error", error}, {"path", raw}, {"dirs", json::array()}, {"roots", json::array()}});
  };
  const auto found = requested_folder(raw);
  if (!found) {
    empty_with(h._m("找不到資料夾:" + raw, "Folder not found: " + raw));
    return;
  }
  const fs::path& folder = *found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Both rights are needed: read to list the names, and execute to examine the entries behind
  // them.
  if (ec || ::access(folder.c_str(), R_OK | X_OK) != 0) {
    empty_with(h._m("沒有權限讀取這個資料夾", "No permission to read this folder"));
    return;
  }
  std::vector<std::pair<std::string, fs::path>> dirs;
  int64_t file_count = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code fec;
    // is_directory follows links, so a link to a folder is listed too. Names beginning with "." or
    // "$" are left out.
    if (it->is_directory(fec)) {
      if (fec || name.starts_with(".") || name.starts_with("$")) continue;
      dirs.emplace_back(name, it->path());
    } else if (it->is_regular_file(fec) && !fec && is_allowed_name(name)) {
      // Counts by the same name test as the import, at this level only, so it matches the scanned
      // count of a non-recursive import.
      ++file_count;
    }
  }
  // Compared in lower case, so "beta" comes after "Alpha" but before "Gamma".
  std::sort(dirs.begin(), dirs.end(),
            [](const auto& a, const auto& b) { return core::lower(a.first) < core::lower(b.first); });
  // "/a/b/" and "/a/./b" name the folder /a/b: without normalising, the parent of a
  // path with a trailing separator would be the folder itself.
  fs::path abs = fs::absolute(folder, ec).lexically_normal();
  // Normalising keeps a trailing separator: "/a/b/" has an empty file name, becomes "/a/b" here,
  // and its parent is then "/a". The root has no relative part and stays as it is.
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  // The root is its own parent; the reply turns that case into null, which marks the top.
  const fs::path parent = abs.parent_path();
  json list = json::array();
  for (const auto& entry : dirs) list.push_back(json{{"name", entry.first}, {"path", (abs / entry.first).string()}});
  h._send(200, json{{"path", abs.string()},
                    {"parent", parent == abs ? json(nullptr) : json(parent.string())},
                    {"dirs", list},
                    {"file_count", file_count},
                    {"roots", json::array()}});
}

// On Windows the dialog runs as a separate process with a time limit, and a failure to run it
// becomes an error text in a normal reply. Elsewhere the answer is a request to paste the path.
void pick_folder(Handler& h) {
#ifdef _WIN32
  PickedFolder picked;
  try {
    core::ProcessOptions o;
    o.argv = folder_picker_argv();
    o.timeout = std::chrono::seconds(PICK_FOLDER_TIMEOUT_SEC);
    picked = read_picked_folder(core::run_process(o));
  } catch (const std::exception& e) {
    picked = picker_failed(core::console_text(e));
  }
  if (picked.error) h._send(200, json{{"error", h._m(picked.error->first, picked.error->second)}});
  else h._send(200, json{{"path", picked.path}});
#else
  h._send(200, json{{"error", h._m("原生選取視窗只在 Windows 本機可用,請直接貼上資料夾路徑",
                                   "The native picker is only available locally on Windows; please paste the "
                                   "folder path directly")}});
#endif
}

// Each call flips the state. The flag file's existence is the state itself, so a pause outlasts a
// restart of the program; the file's content is empty and means nothing.
void pause(Handler& h) {
  const fs::path flag = settings::paths_for().base / ".pause";
  std::error_code ec;
  bool paused;
  if (fs::exists(flag, ec)) {
    fs::remove(flag, ec);
    paused = false;
  } else {
    core::atomic_write(flag, "");
    paused = true;
  }
  // Woken in both directions, so the build loop need not sit out its wait before it can look at
  // the flag again.
  wake_build_loop();
  h._send(200, json{{"paused", paused}});
}

// Empties the inbox, staging and failed folders at their top level; subfolders are left, and the
// kept originals are not among the folders listed.
void clear_queue(Handler& h) {
  const auto paths = settings::paths_for();
  int64_t removed = 0;
  for (const auto& folder : {paths.inbox, paths.staging, paths.failed}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      // The link test catches links whose target is gone, which are not regular files. Removing a
      // link deletes the link and not what it points to.
      if (!it->is_regular_file(fec) && !it->is_symlink(fec)) continue;
      if (fs::remove(it->path(), fec) && !fec) ++removed;
    }
  }
  h._send(200, json{{"cleared", true}, {"removed", removed}});
}

// With a file name it deletes that one entry and answers 404 if it is not there; without one it
// empties the whole list. No failed folder means nothing to remove, which is a normal reply.
void failed_delete(Handler& h) {
  const json body = h._json_body();
  const fs::path failed = settings::paths_for().failed;
  if (!is_folder(failed)) {
    h._send(200, json{{"removed", json::array()}});
    return;
  }
  json removed = json::array();
  auto remove_file = [&](const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) && !fs::is_symlink(p, ec)) return false;
    if (fs::remove(p, ec) && !ec) return true;
    core::say("  [failed] 無法刪除 " + p.filename().string() + "：" + ec.message());
    return false;
  };
  const std::string file = text_field(body, "file");
  if (!file.empty()) {
    // Only the last component of the sent name is used, which keeps the lookup in the failed
    // folder itself.
    const std::string name = core::last_component_or_empty(file);
    std::error_code ec;
    if (name.empty() || !fs::is_regular_file(failed / name, ec)) {
      h._send_error(404, "這筆不在失敗清單裡", "This item is not in the failed list");
      return;
    }
    if (remove_file(failed / name)) removed.push_back(name);
    // The side files go with their document but are not reported. Either may be absent, in which
    // case remove_file just returns false.
    remove_file(core::side_file(failed / name, ".error"));
    remove_file(core::side_file(failed / name, ".retry"));
  } else {
    // Paths are gathered before anything is deleted, so the folder does not change under the
    // iterator.
    std::vector<fs::path> all;
    std::error_code ec;
    for (fs::directory_iterator it(failed, ec), end; !ec && it != end; it.increment(ec)) all.push_back(it->path());
    std::sort(all.begin(), all.end());
    for (const auto& p : all) {
      const std::string name = p.filename().string();
      // remove_file must come first in this condition: with the name tests ahead of it, side files
      // would be left on disk. A document with its .error file has both deleted, yet the count is
      // 1.
      if (remove_file(p) && !name.ends_with(".error") && !name.ends_with(".retry")) removed.push_back(name);
    }
  }
  h._send(200, json{{"removed", removed}, {"count", removed.size()}});
}

void staging_list(Handler& h) {
  const fs::path staging = settings::paths_for().staging;
  json out = json::array();
  for (const auto& name : list_names(staging, ".md")) {
    // A file that is moved away after the listing reads as empty and shows 0 characters. The
    // length is in code points and not bytes: "產品" counts as 2, although it takes 6 bytes.
    const std::string text = core::to_valid_utf8(core::read_file_if_exists(staging / name).value_or(""));
    out.push_back(json{{"file", name}, {"chars", core::cp_length(text)}});
  }
  h._send(200, out);
}

void staging_page(Handler& h) {
  const fs::path staging = settings::paths_for().staging;
  const std::string name = core::last_component_or_empty(h._query_or("f", ""));
  std::error_code ec;
  // The name must be a .md file directly in staging, and its entry must resolve to somewhere
  // inside that folder, so a link leading out is answered as not found.
  if (name.empty() || !name.ends_with(".md") || !fs::is_regular_file(staging / name, ec) ||
      !core::entry_stays_inside(staging, staging / name)) {
    h._send_error(404, "頁面不存在", "Page not found");
    return;
  }
  std::string text;
  // The file can disappear between the check above and this read, for instance when the queue is
  // cleared; that gets the same 404.
  try {
    text = core::read_file_inside(staging, staging / name);
  } catch (const std::exception&) {
    h._send_error(404, "頁面不存在", "Page not found");
    return;
  }
  h._send(200, json{{"file", name}, {"content", core::to_valid_utf8(text)}});
}

// A missing file, a path that leads outside and a document the viewer may not read all get the
// same 404, so the reply does not reveal which it was.
void source(Handler& h) {
  const fs::path sources = settings::paths_for().sources;
  const std::string name = core::last_component_or_empty(h._query_or("f", ""));
  std::error_code ec;
  const bool readable = !name.empty() && fs::is_regular_file(sources / name, ec) &&
                        core::is_inside(sources, sources / name) && h._can_read_source(settings::paths_for().wiki, name);
  // Optional, so that an empty original, which is a valid answer, differs from one that was
  // refused or could not be read.
  std::optional<std::string> data;
  try {
    if (readable) data = core::read_file_inside(sources, sources / name);
  } catch (const std::exception&) {
  }
  if (!data) {
    h._send_error(404, "原始檔不存在", "Original file not found");
    return;
  }
  // Shown in the browser where it can, and saved under the document's own name.
  h._send_bytes(200, *data, source_ctype(name), {{"Content-Disposition", http::content_disposition("inline", "", name)}});
}

// Whether a viewer limited by document type may see a document's name: a name in the
// inbox, staging, failed or summaries folder is read under the keys a summary gives its
// source, staging copy and page. A name no summary claims belongs to no type.
bool may_see_name(const http::ReadDecision& d, const std::string& name) {
  // For "report.pdf" the keys tried are sources/report.pdf, staging/report.pdf, staging/report.md
  // and summaries/report.pdf; the stem links an original to its converted copy. One readable key
  // is enough.
  const std::string stem = fs::path(name).stem().string();
  return d.can_read("sources/" + name) || d.can_read("staging/" + name) || d.can_read("staging/" + stem + ".md") ||
         d.can_read("summaries/" + name);
}

// The status for the request's viewer: each list of names holds only what the viewer may
// see, and a progress step names its document only when the viewer may see it; the counts
// stay whole.
json status_for(const http::ReadDecision* d, json status) {
  // Without a decision nothing is visible, and neither is a value that is not a string, so a
  // record lacking its name is dropped and not shown.
  auto visible = [&](const json& value) { return d && value.is_string() && may_see_name(*d, value.get<std::string>()); };
  for (const char* key : {"inbox", "staging", "llm_pending", "failed", "done"}) {
    json kept = json::array();
    for (const auto& name : status[key])
      if (visible(name)) kept.push_back(name);
    status[key] = std::move(kept);
  }
  json info = json::array();
  for (const auto& record : status["failed_info"])
    if (record.is_object() && visible(record.value("name", json()))) info.push_back(record);
  status["failed_info"] = std::move(info);
  // A filed-in document names its own source and the entry that holds it.
  json merged = json::array();
  for (const auto& record : status["merged"])
    if (record.is_object() && visible(record.value("name", json()))) merged.push_back(record);
  status["merged"] = std::move(merged);
  for (auto& [step, progress] : status["progress"].items()) {
    if (!progress.is_object()) continue;
    // Must come before the checks below, which read the blanked fields: a hidden current also
    // hides the page numbers, and a hidden target the last error. The step's other fields stay, so
    // the viewer still sees that work is going on.
    for (const char* key : {"current", "target"})
      if (progress.contains(key) && !progress[key].is_null() && !visible(progress[key])) progress[key] = nullptr;
    // The page being read belongs to the document being read.
    if (progress.contains("page") && progress.value("current", json()).is_null())
      progress["page"] = progress["pages"] = nullptr;
    // An enrichment's failure reason speaks of its entry.
    if (progress.contains("last_error") && !progress["last_error"].is_null() && progress.value("target", json()).is_null())
      progress["last_error"] = nullptr;
    // Conversion waiting for disk space is everyone's news; the file that waits is not.
    if (progress.contains("held") && progress["held"].is_object() && !visible(progress["held"].value("file", json())))
      progress["held"] = disk_full_hold(std::nullopt);
  }
  return status;
}

// A viewer who reads everything gets the status text as it is kept; any other the record
// with its lists cut to what it may see.
void status(Handler& h) {
  std::shared_ptr<const http::ReadDecision> d;
  try {
    // When the access decision fails, d stays null and status_for then hides every name; the
    // request itself still succeeds with the counts.
    d = h._access()->decide(h._viewer(), settings::paths_for().wiki);
  } catch (const std::exception&) {
    d = nullptr;
  }
  // ?light=1: the form a polling screen asks for, small at every size.
  const bool light = h._query_or("light", "") == "1";
  // The ready-made text holds all names, so only a viewer who reads everything may get it.
  if (d && d->reads_all()) return h._send_bytes(200, light ? light_status_text() : status_text(), "application/json");
  json status = status_for(d.get(), build_status());
  // Names are cut before the light form is made, so its contents are drawn only from what this
  // viewer may see.
  h._send(200, light ? light_status(std::move(status)) : status);
}

void metrics(Handler& h) { h._send(200, build_metrics(settings::paths_for().base / "metrics.csv")); }

}  // namespace

// Requests that write or delete files, or open the folder dialog, are registered under POST.
void register_routes(http::RouteTable& table) {
  table.set_handler("POST", "/api/upload", upload);
  table.set_handler("POST", "/api/import-folder", import_folder);
  table.set_handler("GET", "/api/list-dir", list_dir);
  table.set_handler("POST", "/api/pick-folder", pick_folder);
  table.set_handler("POST", "/api/pause", pause);
  table.set_handler("POST", "/api/clear-queue", clear_queue);
  table.set_handler("POST", "/api/failed/delete", failed_delete);
  table.set_handler("GET", "/api/staging", staging_list);
  table.set_handler("GET", "/api/staging/page", staging_page);
  table.set_handler("GET", "/api/source", source);
  table.set_handler("GET", "/api/status", status);
  table.set_handler("GET", "/api/metrics", metrics);
}

void register_workers() {
  // Installed before the loops are handed over, so the build loop finds the typed roads in place
  // from its first document. The loops are only stored here, not started.
  install_roads();
  auto& workers = http::startup_hooks().workers;
  workers.auto_convert_loop = [] { auto_convert_loop(); };
  workers.ingest_loop = [] { ingest_loop(); };
}

}  // namespace kb::ingest
