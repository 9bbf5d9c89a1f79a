/*
 * Gives the tests of the real model server their common steps: settings for a kb-server, a
 * generated wiki on disk, and requests whose answers come back in a form that can be checked. The
 * tests that want a wiki call write_wiki before they start kb-server on the options, then hand the
 * records from chat to answered for the verdict and to describe for the failure text. HTTP
 * refusals and lines that are not JSON become records too, so a failed chat can still be
 * described. Nothing is kept between calls; the sentence pools are constant.
 */
#include "peer_rig.h"

#include <chrono>
#include <random>
#include <thread>
#include <sstream>

#include "core/text.h"

namespace kb::test {

KbServerOptions peer_options(const std::string& llm_url, const std::string& lang, bool workers,
                             std::map<std::string, std::string> env) {
  KbServerOptions o;
  o.workers = workers;
  o.env = {{"KB_AUTH", "0"},
           {"KB_LANG", lang},
           {"KB_LLM_SERVER_URL", llm_url},
           {"KB_PYTORCH_LLM_URL", "http://127.0.0.1:9"},
           {"KB_BUILD_BACKEND", "llamacpp"},
           {"KB_CHAT_BACKEND", "llamacpp"}};
  // Assignment through operator[] lets the caller's entries replace the defaults above as well as
  // add to them; insert would keep the default for a name already there.
  for (auto& [k, v] : env) o.env[k] = v;
  return o;
}

namespace {

const std::vector<std::string> ZH_SENTENCES = {
    "機房每日巡檢兩次,由值班人員填寫巡檢表並簽名。", "消防設備每月檢查一次,滅火器的壓力須在綠色範圍內。",
    "進出機房須刷卡登記,訪客須由資訊室人員全程陪同。", "空調溫度維持在攝氏二十二度上下,濕度保持百分之四十五至五十五。",
    "不斷電系統每季測試,電池每三年更換,測試結果存檔備查。", "機櫃鑰匙由組長保管,借用須在登記簿寫明時間與用途。",
    "伺服器更換硬碟前須先備份資料,並通知相關業務單位。", "網路設備的設定變更須經主管核准,變更後須保留紀錄三年。",
    "發現漏水或異味時,巡檢人員須立即通報並啟動緊急應變程序。", "每年十二月辦理一次全面盤點,盤點清冊須送稽核室備查。",
    "線材須整齊綁紮並貼上標籤,標籤上註明兩端設備名稱與埠號。", "監視錄影保存九十天,調閱須填寫申請單並經資安長同意。"};

const std::vector<std::string> EN_SENTENCES = {
    "The server room is inspected twice a day, and the person on duty signs the inspection sheet.",
    "Fire extinguishers are checked every month and their pressure must stay in the green range.",
    "Everyone entering the room swipes a badge, and visitors are escorted by the IT office at all times.",
    "The air conditioning keeps the room near twenty-two degrees Celsius at forty-five to fifty-five percent humidity.",
    "The uninterruptible power supply is tested every quarter and its batteries are replaced every three years.",
    "Rack keys are kept by the team lead, and every loan is written in the register with its time and purpose.",
    "Before a disk is replaced, its data is backed up and the departments that use the server are told.",
    "Network configuration changes need a manager's approval, and their records are kept for three years.",
    "Whoever finds a leak or a burning smell reports it at once and starts the emergency procedure.",
    "A full inventory is taken every December and its list goes to the audit office.",
    "Cables are tied neatly and labelled with the names and ports of the devices at both ends.",
    "Camera recordings are kept for ninety days and viewing them needs the security officer's consent."};

}  // namespace

void write_wiki(const fs::path& ws, const std::string& lang, int count, size_t chars) {
  const bool en = lang == "en";
  const auto& pool = en ? EN_SENTENCES : ZH_SENTENCES;
  const fs::path summaries = ws / "wiki_default" / "summaries";
  fs::create_directories(summaries);
  for (const char* d : {"entities", "concepts"}) fs::create_directories(ws / "wiki_default" / d);
  // The seed comes from the arguments alone, so the same call writes the same text in every run:
  // 13 documents of 2,600 characters seed 105547. The standard fixes the sequence of mt19937 but
  // not that of its distributions, hence the plain % below.
  std::mt19937 pick(static_cast<unsigned>(count * 7919 + chars));
  for (int i = 1; i <= count; ++i) {
    const std::string title = en ? "Server room rules part " + std::to_string(i) : "機房管理規定第 " + std::to_string(i) + " 篇";
    std::string body;
    // Whole sentences are added until the length is reached, so a body can run past chars by part
    // of its last sentence and the break after it.
    while (core::cp_length(body) < chars) {
      body += pool[pick() % pool.size()];
      body += en ? " " : "";
      if (pick() % 5 == 0) body += "\n\n";
    }
    write_file(summaries / ("rules_" + std::to_string(i) + ".md"),
               "---\ntype: summary\nsource: rules_" + std::to_string(i) +
                   ".pdf\ningested: 2026-08-01T00:00:00\ndoc_type: " + (en ? "Regulation" : "法規") + "\n---\n\n# " +
                   title + "\n\n" + body + "\n");
  }
}

std::vector<json> chat(const KbServer& server, const json& body) {
  const HttpReply r = server.post("/api/chat", body.dump());
  std::vector<json> out;
  if (r.status != 200) {
    // A refusal gives one record without "done" or "error", so a test's check of the last record
    // fails and describe shows the status and body.
    out.push_back(json{{"http_status", r.status}, {"body", r.body}});
    return out;
  }
  for (const auto& line : core::split(r.body, "\n")) {
    if (line.empty()) continue;
    auto parsed = core::try_parse_json(line);
    out.push_back(parsed ? *parsed : json{{"unparsed", line}});
  }
  return out;
}

bool answered(const std::vector<json>& records) {
  bool delta = false;
  for (const auto& r : records) {
    if (r.contains("delta")) delta = true;
    // A size refusal in any record decides against the answer, even when pieces of text came
    // before it.
    if (core::contains(r.dump(), "exceeds the available context size")) return false;
    if (r.contains("http_status")) return false;
  }
  if (records.empty()) return false;
  // An error as the last record counts as answered only after a delta; an error alone means the
  // model wrote nothing.
  return records.back().value("done", false) == true || (delta && records.back().contains("error"));
}

std::string describe(const std::vector<json>& records) {
  if (records.empty()) return "(no records)";
  std::ostringstream s;
  s << records.size() << " records, last: " << records.back().dump().substr(0, 600);
  return s.str();
}

HttpReply upload(const KbServer& server, const std::string& name, const std::string& bytes) {
  const std::string boundary = "----kbPeerBoundary5QZ1";
  // Each delimiter is the boundary with two dashes before it, and the closing one has two more
  // after it. The boundary is fixed, so the uploaded bytes must not contain it.
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  return server.post("/api/upload", body, "multipart/form-data; boundary=" + boundary);
}

bool eventually(const std::function<bool()>& pred, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    try {
      // An exception counts as "not yet", for instance while a reply lacks the field that pred
      // reads.
      if (pred()) return true;
    } catch (const std::exception&) {
    }
    // The deadline is checked after pred, so pred runs at least once even with 0 seconds, and a
    // slow call of it can end past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string text_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  return read_file(file);
}

std::string direct_completion(int port, const std::string& prompt, int max_tokens) {
  const json body = {{"messages", json::array({{{"role", "user"}, {"content", prompt}}})},
                     {"max_tokens", max_tokens},
                     {"stream", true}};
  // The status is dropped: a caller finds a failure by looking for "error" in the returned text.
  return http_post(port, "/v1/chat/completions", body.dump(), "application/json", {}, 300000).body;
}

}  // namespace kb::test
