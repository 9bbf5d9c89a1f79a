/*
 * Holds the writing profiles for report types and picks, merges and translates them. Document
 * types are resolved by profile_id to a Chinese id; get lays that type's profile over the generic
 * one and passes the result to localize, which puts the text of the wanted language under the
 * plain keys. pick chooses a type for a set of entries, and options lists the types for selection.
 * The two profile tables are built on first use and only read afterwards, so results are separate
 * copies.
 */
#include "report/profiles.h"

#include <algorithm>

#include "core/text.h"

namespace kb::report::profiles {

namespace {

using ordered = json;

// Splits rows of field, English label and aliases into three structures: the returned array keeps
// the row order, labels gets an entry for each field, and aliases only for fields that have some.
// "處理器" thus maps to "CPU" and "Processor", while "系列" has no key in aliases. A repeated field
// would appear twice in the array, with its later label overwriting the first.
json field_table(const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& rows,
                 json& labels, json& aliases) {
  json fields = json::array();
  for (const auto& [field, label, alias] : rows) {
    fields.push_back(field);
    labels[field] = label;
    if (!alias.empty()) aliases[field] = alias;
  }
  return fields;
}

// Builds the part of a profile that differs by type. It sets no section_hint, so that key and its
// English twin come from the generic profile when get merges the two. Chinese text sits under the
// plain key and English under the same key with "_en", the pairing localize relies on.
json typed(const std::string& name_en, const std::string& summary, const std::string& summary_en,
           std::vector<std::string> sections, std::vector<std::string> sections_en, const std::string& tone,
           const std::string& tone_en,
           const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& rows) {
  json p = json::object();
  json labels = json::object();
  json aliases = json::object();
  const json fields = field_table(rows, labels, aliases);
  p["name_en"] = name_en;
  p["summary"] = summary;
  p["summary_en"] = summary_en;
  p["sections"] = sections;
  p["sections_en"] = sections_en;
  p["tone"] = tone;
  p["tone_en"] = tone_en;
  p["table"] = true;
  p["table_fields"] = fields;
  p["field_labels_en"] = labels;
  p["aliases"] = aliases;
  return p;
}

// The base beneath each typed profile, and the whole profile when no type matches. A key that a
// typed profile leaves out keeps its value from here. It carries no "_name" and no
// field_labels_en, so readers of a generic result must cope without the latter.
json build_generic() {
  json p = json::object();
  p["name_en"] = "General";
  p["summary"] = "6~10 句,講清楚涵蓋範圍、關鍵數據與結論";
  p["summary_en"] = "6-10 sentences covering the scope, the key figures and the conclusions";
  p["sections"] = json::array();
  p["sections_en"] = json::array();
  p["section_hint"] = "依主題邏輯編排(概述 → 各面向分析 → 交叉比較 → 風險與限制 → 結論)";
  p["section_hint_en"] =
      "Order by topic (overview -> analysis by aspect -> cross-comparison -> risks and limits -> conclusion)";
  p["tone"] = "對外可交付的正式文件,完整、具體、可查核";
  p["tone_en"] = "A formal document fit to send outside the company: complete, specific, verifiable";
  p["table"] = false;
  p["table_fields"] = json::array();
  p["aliases"] = json::object();
  return p;
}

json build_profiles() {
  json all = json::object();
  // The key is at once the id, the Chinese display name and what profile_id compares with, so
  // renaming it makes documents stored under the old name fall back to the generic profile.
  all["產品規格"] = typed(
      "Product spec", "3~5 句,聚焦規格差異與各自適合的場景,不要重述所有欄位",
      "3-5 sentences on how the specs differ and what each model suits; do not restate every field",
      {"產品定位與適用場景", "規格對照", "差異分析", "選型建議"},
      {"Positioning and target use", "Specification comparison", "Where they differ", "Which to choose"},
      "技術文件。規格數值一律逐字引用,不換算、不四捨五入",
      "A technical document. Quote every spec value verbatim — no conversion, no rounding",
      {{"產品名稱", "Model", {}},
       {"系列", "Series", {}},
       {"外型規格", "Form factor", {}},
       {"處理器", "Processor", {"CPU", "Processor"}},
       {"顯示晶片", "Graphics", {"GPU"}},
       {"最大記憶體", "Max memory", {}},
       {"記憶體類型", "Memory type", {}},
       {"儲存介面", "Storage", {}},
       {"網路介面", "Networking", {}},
       {"LAN 埠數", "LAN ports", {}},
       {"PoE", "PoE", {}},
       {"Wi-Fi", "Wi-Fi", {}},
       {"5G", "5G", {}},
       {"TPM", "TPM", {}},
       {"工作溫度", "Operating temperature", {"Operating temperature", "operating temp"}},
       {"供電", "Power input", {"Power input", "電源"}},
       {"尺寸", "Dimensions", {}},
       {"AI 算力", "AI performance", {}}});
  // Field names that join two terms, such as "研究生/作者", list the single terms as aliases beside the
  // English ones.
  all["研究論文"] = typed(
      "Research paper", "6~10 句,涵蓋研究問題、採用方法、主要結論與適用範圍",
      "6-10 sentences covering the research question, the methods used, the main conclusions and where they apply",
      {"研究主題與範圍", "文獻對照與方法比較", "主要發現與結論", "研究限制與後續方向"},
      {"Research topic and scope", "Literature comparison and methods", "Main findings and conclusions",
       "Limitations and future work"},
      "學術摘要。保留專有名詞與數學式($...$ 形式),不要為了通順而改寫術語",
      "An academic abstract. Keep technical terms and maths ($...$ form) as they are; do not reword terminology for "
      "readability",
      {{"研究生/作者", "Author", {"作者", "Author", "Authors"}},
       {"年份", "Year", {}},
       {"機構/校系", "Institution", {"機構", "Institution", "學校"}},
       {"研究主題", "Topic", {}},
       {"研究方法", "Method", {"方法", "Method"}},
       {"主要貢獻/結論", "Main contribution", {"結論", "貢獻", "Conclusion"}}});
  all["計劃書"] = typed(
      "Project plan", "5~8 句,先講目標與範圍,再帶期程與資源,最後點出主要風險",
      "5-8 sentences: objectives and scope first, then schedule and resources, and finally the main risks",
      {"目標與範圍", "執行規劃與里程碑", "資源與預算對照", "風險與因應"},
      {"Objectives and scope", "Plan and milestones", "Resource and budget comparison", "Risks and responses"},
      "專案文件。期程與金額一律標明單位與幣別",
      "A project document. Always state units and currency for schedules and amounts",
      {{"目標", "Objective", {}},
       {"負責單位", "Owner", {"負責人", "Owner", "主辦單位"}},
       {"期程", "Schedule", {"時程", "Schedule", "期間"}},
       {"預算", "Budget", {"金額", "Budget", "經費"}},
       {"里程碑", "Milestones", {}}});
  all["財務報表"] = typed(
      "Financial report", "5~8 句。**先講結論**(成長/衰退/持平)再帶關鍵數字,每個數字都要標明期間與單位",
      "5-8 sentences. **State the conclusion first** (growth / decline / flat), then the key figures; label every "
      "figure with its period and unit",
      {"整體績效概況", "關鍵指標對照", "營收與獲利分析", "風險與展望"},
      {"Overall performance", "Key metrics comparison", "Revenue and profitability", "Risks and outlook"},
      "分析報告。數字一律標期間與單位;不同來源說法不一致時並列陳述,不要自己取捨",
      "An analyst report. Label every figure with its period and unit; where sources disagree, state both rather "
      "than picking one",
      {{"期間", "Period", {}},
       {"營收", "Revenue", {"Revenue", "營業收入"}},
       {"毛利", "Gross profit", {}},
       {"毛利率", "Gross margin", {"Gross margin"}},
       {"營業利益", "Operating income", {}},
       {"淨利", "Net income", {"Net income", "稅後淨利"}},
       {"EPS", "EPS", {}},
       {"年增率", "YoY", {"YoY", "年增"}},
       {"季增率", "QoQ", {"QoQ", "季增"}}});
  all["法規"] = typed(
      "Regulation", "5~8 句,講清楚適用對象、主要義務、以及不遵守的後果",
      "5-8 sentences on who it applies to, the main obligations, and what happens if they are not met",
      {"適用範圍與主管機關對照", "核心義務與要求", "罰則與合規風險", "對本公司的影響與建議行動"},
      {"Scope and authorities comparison", "Core obligations", "Penalties and compliance risk",
       "Impact on us and recommended actions"},
      "合規文件。條文編號、日期、字號一律逐字引用;推論與原文要分清楚,凡是條文沒寫的都要標明「本報告推論」",
      "A compliance document. Quote article numbers, dates and reference numbers verbatim; keep inference separate "
      "from the text itself and mark anything not stated in the regulation as \"inferred by this report\"",
      {{"法規名稱", "Regulation", {}},
       {"發布機關", "Issuing authority", {"主管機關", "Issuing authority"}},
       {"字號", "Reference number", {}},
       {"公布日期", "Published", {}},
       {"施行日期", "Effective date", {"生效日期", "Effective date"}},
       {"適用範圍", "Scope", {}},
       {"罰則", "Penalties", {}}});
  return all;
}

}  // namespace

const json& GENERIC() {
  // A function-local static is initialised once even with several threads calling, and a failed
  // build is tried again at the next call.
  static const json g = build_generic();
  return g;
}

const json& PROFILES() {
  static const json p = build_profiles();
  return p;
}

// Accepts the Chinese id or the English name, ignoring blanks around it but not case: " Regulation
// " gives "法規", "regulation" gives "". The empty string means no match, which get answers with the
// generic profile and pick by skipping the entry.
std::string profile_id(const std::string& doc_type) {
  const std::string t = core::trim(doc_type);
  if (t.empty()) return "";
  for (const auto& [id, p] : PROFILES().items()) {
    if (id == t || p["name_en"].get<std::string>() == t) return id;
  }
  return "";
}

json localize(const json& profile, const std::string& lang) {
  // An empty or non-object profile yields an empty object, without even "_lang" or "_name".
  if (!profile.is_object() || profile.empty()) return json::object();
  json out = profile;
  // Any language that does not start with "en", an empty one included, is treated as Chinese.
  const bool en = core::starts_with_ci(lang, "en");
  out["_lang"] = en ? "en" : "zh";
  const std::string name = core::get_string(profile, "_name");
  if (en) {
    // Only these four keys are swapped. A twin that is missing, null or empty leaves the Chinese
    // value, so an untranslated profile still has usable text. The "_en" keys stay in the result,
    // and table_fields keeps its Chinese names, with the English ones in field_labels_en.
    for (const char* key : {"summary", "sections", "section_hint", "tone"}) {
      auto twin = profile.find(std::string(key) + "_en");
      if (twin == profile.end() || twin->is_null()) continue;
      const bool empty = (twin->is_string() && twin->get<std::string>().empty()) || (twin->is_array() && twin->empty());
      if (!empty) out[key] = *twin;
    }
    const std::string name_en = core::get_string(profile, "name_en");
    // The English name wins, then "_name", then a fixed word. For "法規" this gives "Regulation";
    // the generic profile gives "General" here and "通用" in the Chinese branch, as it has no
    // "_name".
    out["_name"] = !name_en.empty() ? name_en : !name.empty() ? name : std::string("General");
  } else {
    out["_name"] = !name.empty() ? name : std::string("通用");
  }
  return out;
}

json get(const std::string& doc_type, const std::string& lang) {
  const std::string id = profile_id(doc_type);
  if (id.empty()) return localize(GENERIC(), lang);
  // Starts from a copy, since the shared generic profile must not change.
  json p = GENERIC();
  // Values are replaced whole, not merged: the type's table_fields take the place of the generic
  // empty array, while section_hint survives because no type sets it. Indexing the const table
  // needs an existing key, which the non-empty id from profile_id guarantees.
  for (const auto& [k, v] : PROFILES()[id].items()) p[k] = v;
  // Must be set before localize, which reads it as the Chinese name and as the fallback for a
  // missing English one.
  p["_name"] = id;
  return localize(p, lang);
}

json options() {
  json out = json::array();
  // The id doubles as the Chinese label, so both keys hold the same string.
  for (const auto& [id, p] : PROFILES().items()) out.push_back({{"id", id}, {"zh", id}, {"en", p["name_en"]}});
  return out;
}

// Returns the type that occurs most among the entries, or "" when none is recognised. Entries that
// are not objects or have an unknown doc_type cast no vote, so a single "法規" among ten unknown
// ones still wins. Chinese and English names count together, as both resolve to one id.
std::string pick(const json& entries) {
  std::vector<std::pair<std::string, int>> counts;  // in order of first appearance
  if (!entries.is_array()) return "";
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const std::string id = profile_id(core::get_string(e, "doc_type"));
    if (id.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == id; });
    if (it == counts.end()) {
      counts.emplace_back(id, 1);
    } else {
      ++it->second;
    }
  }
  std::string best;
  int best_n = 0;
  for (const auto& [id, n] : counts)
    if (n > best_n) best = id, best_n = n;
  return best;
}

}  // namespace kb::report::profiles
