// kb-server with the real report tool and fake-llm as its build and chat backend, over a
// fixture wiki of summary pages made for the report tests: two products (one with the
// field CPU, one with 處理器), a paper, a regulation, a purchase list whose body names
// KRT-540 BIOS, an issue page titled after KRT540 BIOS, and a customer type.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::test {

// Fixture files (wiki-relative).
inline const char* const ZX100 = "summaries/zx100.md";   // 產品規格, 處理器
inline const char* const ZX200 = "summaries/zx200.md";   // Product spec, CPU
inline const char* const PAPER = "summaries/paper.md";   // 研究論文
inline const char* const REG = "summaries/reg.md";       // 法規
inline const char* const LIST = "summaries/krt540_list.md";  // KRT-540 採購清單
inline const char* const BIOS = "summaries/krt540_bios.md";  // KRT540 bios 水波紋
inline const char* const MEMO = "summaries/memo.md";     // a customer type

// What fake-llm answers each kind of call with (the last reply of a list repeats).
struct Replies {
  json compose = json::array({R"({"summary": "摘要", "sections": [{"heading": "概述", "body": "內文", "bullets": ["一"]}]})"});
  json labels = json::array({"{}"});
  json prose = json::array({"[]"});
  json selection = json::array({R"({"tool": null})"});
  std::string answer = "一般回答";
};

// Marks that tell the calls apart in fake-llm's log.
inline const char* const COMPOSE_MARK = "\"sections\"";
inline const char* const LABEL_MARK_EN = "data-table field labels";
inline const char* const LABEL_MARK_ZH = "資料表的欄位名稱";
inline const char* const PROSE_MARK_EN = "Translate each item";
inline const char* const PROSE_MARK_ZH = "把每一項翻成";

void write_report_fixture(const fs::path& ws);

class ReportRig {
 public:
  // signed_in: sign-in on, the administrator's cookie kept for post (else KB_AUTH=0).
  explicit ReportRig(const Replies& replies = {}, std::map<std::string, std::string> env = {},
                     bool signed_in = false);

  HttpReply post(const json& body, const std::string& ui_lang = "zh") const;
  // POST /api/report with this session cookie.
  HttpReply post_as(const std::string& cookie, const json& body, const std::string& ui_lang = "zh") const;
  HttpReply post_raw(const std::string& body, const std::string& ui_lang = "zh") const;
  // The model calls so far whose system text holds one of the marks.
  std::vector<json> calls(const std::vector<std::string>& marks) const;
  size_t call_count() const;
  // The stored ReportDoc of a result.
  json stored(const json& result) const;

  FakeLlm llm;
  std::unique_ptr<KbServer> server;
};

}  // namespace kb::test
