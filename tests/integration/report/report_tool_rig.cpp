/*
 * Builds the fixture wiki and the scripted model that the report tests run against. Constructing a
 * ReportRig turns a Replies value into fake-llm rules, starts a server pointed at that fake-llm,
 * and then writes the wiki pages into the server's own workspace. After that the post methods send
 * requests to /api/report, while calls, call_count and stored look at the effects: the prompts
 * fake-llm logged and the JSON saved under reports.
 */
#include "report_tool_rig.h"

#include "core/text.h"
#include "wiki/summary_page.h"

namespace kb::test {

namespace {

// Each reply string is wrapped as {"content": ...}, so a list of n strings becomes n answers for
// calls whose prompt holds the given texts.
json rule(const std::vector<std::string>& contains, const json& replies) {
  json out = json::array();
  for (const auto& r : replies) out.push_back({{"content", r}});
  return {{"path", "/v1/chat/completions"}, {"contains", contains}, {"replies", out}};
}

// Labels, prose and selection each get an English and a Chinese rule over one reply list. The rule
// without "contains" stands last and gives the plain answer.
json script(const Replies& r) {
  json rules = json::array();
  rules.push_back(rule({LABEL_MARK_EN}, r.labels));
  rules.push_back(rule({LABEL_MARK_ZH}, r.labels));
  rules.push_back(rule({PROSE_MARK_EN}, r.prose));
  rules.push_back(rule({PROSE_MARK_ZH}, r.prose));
  rules.push_back(rule({COMPOSE_MARK}, r.compose));
  rules.push_back(rule({"Available tools:"}, r.selection));
  rules.push_back(rule({"可用的工具:"}, r.selection));
  rules.push_back({{"path", "/v1/chat/completions"}, {"replies", json::array({{{"content", r.answer}}})}});
  return {{"health", 200}, {"rules", rules}};
}

// Goes through render_summary_page, so the fixture keeps to the page format of the wiki code. The
// slug names both the page and its pretend PDF source.
void page(const fs::path& wiki, const std::string& slug, const std::string& title, const std::string& doc_type,
          const json& attributes, const std::string& summary, const std::vector<std::string>& points) {
  wiki::SummaryPage p;
  p.source = slug + ".pdf";
  p.title = title;
  p.doc_type = doc_type;
  p.summary = summary;
  p.attributes = attributes;
  p.key_points = points;
  p.ingested = "2026-01-01T00:00:00";
  p.label_lang = "zh";
  write_file(wiki / "summaries" / (slug + ".md"), wiki::render_summary_page(p));
}

}  // namespace

// ZX100 and ZX200 differ on purpose in type name (產品規格, Product spec) and processor field (處理器,
// CPU), so that a report over both has spellings to reconcile.
void write_report_fixture(const fs::path& ws) {
  const fs::path wiki = ws / "wiki_default";
  for (const char* d : {"summaries", "entities", "concepts", "enrichments"}) fs::create_directories(wiki / d);
  page(wiki, "zx100", "ZX100 邊緣主機", "產品規格",
       json{{"產品名稱", "ZX100"}, {"處理器", "Atom x6425E"}, {"工作溫度", "-20~60°C"}},
       "ZX100 是一款無風扇的邊緣主機,適合工廠產線。", {"ZX100 支援寬溫運作", "ZX100 有兩個 LAN 埠"});
  page(wiki, "zx200", "ZX200 邊緣主機", "Product spec",
       json{{"產品名稱", "ZX200"}, {"CPU", "Core i7-1185G7"}, {"工作溫度", "0~50°C"}},
       "ZX200 是一款高效能邊緣主機,適合影像辨識。", {"ZX200 支援四路攝影機"});
  page(wiki, "paper", "邊緣運算排程研究", "研究論文", json{{"作者", "王小明"}, {"年份", "2024"}},
       "這篇論文研究邊緣運算的排程方法。", {"提出新的排程演算法"});
  page(wiki, "reg", "資料保護法規", "法規", json{{"法規名稱", "資料保護法"}, {"施行日期", "2025-01-01"}},
       "資料保護法規定個人資料的蒐集與處理。", {"違反者處以罰鍰"});
  page(wiki, "krt540_list", "KRT-540 採購清單", "採購單",
       json{{"料號", "KRT-540"}, {"數量", "120"}},
       "KRT-540 採購清單列出主機板與 KRT-540 BIOS 更新料件的數量與單價。", {"KRT-540 BIOS 更新需另購燒錄器"});
  page(wiki, "krt540_bios", "KRT540 bios 水波紋", "問題回報", json{{"症狀", "畫面水波紋"}},
       "KRT540 更新 bios 後畫面出現水波紋。", {"降版 bios 可解決"});
  page(wiki, "memo", "產線會議記錄", "會議記錄", json::object(), "產線會議討論良率。", {"良率目標 98%"});
}

// llm is declared before server in the class, so it is already running when its URL goes into the
// server's environment, and it outlives the server on destruction.
ReportRig::ReportRig(const Replies& replies, std::map<std::string, std::string> env, bool signed_in)
    : llm(script(replies)) {
  KbServerOptions o;
  o.env = {{"KB_AUTH", "0"},
           {"KB_LANG", "zh"},
           {"KB_PYTORCH_LLM_URL", llm.url()},
           {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"},
           {"KB_BUILD_BACKEND", "pytorch"},
           {"KB_CHAT_BACKEND", "pytorch"},
           // The fixture is written after the server started, behind its back, and used at
           // once: the server looks at the wiki on every read instead of once a second.
           {"KB_WIKI_CHECK_MS", "0"}};
  // Runs after the defaults are set, so a test's value replaces a default of the same name.
  for (auto& [k, v] : env) o.env[k] = v;
  if (signed_in) {
    // Comes after the merge, so a signed-in rig drops KB_AUTH even if the caller passed it.
    o.env.erase("KB_AUTH");
    server = std::make_unique<SignedInServer>(o);
  } else {
    server = std::make_unique<KbServer>(o);
  }
  write_report_fixture(server->ws());
}

HttpReply ReportRig::post(const json& body, const std::string& ui_lang) const {
  return post_raw(core::dump_compact(body), ui_lang);
}

// Sends the body untouched, which lets a test post malformed JSON.
HttpReply ReportRig::post_raw(const std::string& body, const std::string& ui_lang) const {
  return server->post("/api/report", body, "application/json", {{"X-KB-Lang", ui_lang}});
}

HttpReply ReportRig::post_as(const std::string& cookie, const json& body, const std::string& ui_lang) const {
  return server->post("/api/report", core::dump_compact(body), "application/json",
                      {{"X-KB-Lang", ui_lang}, {"Cookie", cookie}});
}

// Returns request bodies in log order. The break keeps a call that holds two of the marks from
// being listed twice.
std::vector<json> ReportRig::calls(const std::vector<std::string>& marks) const {
  std::vector<json> out;
  for (const auto& call : llm.requests_to("/v1/chat/completions")) {
    const std::string system = call["body"]["messages"][0]["content"];
    for (const auto& m : marks)
      if (core::contains(system, m)) {
        out.push_back(call["body"]);
        break;
      }
  }
  return out;
}

size_t ReportRig::call_count() const { return llm.requests_to("/v1/chat/completions").size(); }

// Needs the result of a saved report, since the file is found by its "stem".
json ReportRig::stored(const json& result) const {
  return json::parse(read_file(server->ws() / "reports" / (result["stem"].get<std::string>() + ".json")));
}

}  // namespace kb::test
