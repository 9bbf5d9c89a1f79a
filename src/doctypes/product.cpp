/*
 * Recognises product datasheets, has a model turn one into typed values and section texts, and
 * shapes the result for display. PRODUCT_SCHEMA drives the whole path: the prompt skeleton, the
 * coercion in normalize_product and the loop in build_attributes all walk it, so a key added there
 * reaches all three. extract_product sends a prebuilt prompt with the text, then coerces the
 * answer; build_attributes, build_outline and overview_text work from such typed values and
 * sections without another call. The prompts are built during static initialisation from the
 * section lists, so the order of definitions matters.
 */
#include "doctypes/product.h"

#include <cmath>
#include <set>

#include "core/text.h"
#include "doctypes/store.h"
#include "settings/labels.h"

namespace kb::doctypes {


// The two lists are paired by position: entry i of one is entry i of the other, and skeleton
// describes it with entry i of its own arrays. The first entry doubles as the overview key, so it
// must stay in front.
const std::vector<std::string> PRODUCT_SECTIONS = {"產品概述",  "處理器與運算", "記憶體與儲存", "網路與通訊",
                                                   "I/O 介面", "擴充能力",     "供電與環境",   "軟體支援"};
const std::vector<std::string> PRODUCT_SECTIONS_EN = {"Overview",       "Processor and compute", "Memory and storage",
                                                      "Networking",     "I/O interfaces",        "Expansion",
                                                      "Power and environment", "Software support"};

// Both languages share one list, and each hint counts once however often it occurs. Matching is by
// substring, so "DDR" is also found in "LPDDR5", while a text with "memory" in lower case misses
// "Memory".
const std::vector<std::string> _PRODUCT_HINTS = {"規格", "型號", "處理器", "記憶體", "工作溫度", "供電",
                                                 "尺寸", "介面", "USB",    "HDMI",   "DDR",      "M.2",
                                                 "PCIe", "LAN",  "Processor", "Memory", "Dimensions", "Form Factor"};

namespace {

const char* const TEMP_MIN = "operating_temp_min";
const char* const TEMP_MAX = "operating_temp_max";

const char* kind_text(const ProductKey& k, bool en) {
  const std::string kind = k.kind;
  if (kind == "str") return en ? "text or null" : "文字或 null";
  if (kind == "list") return en ? "list of texts" : "文字陣列";
  if (kind == "int") return en ? "number or null" : "數字或 null";
  return en ? "true or false" : "true 或 false";
}

std::string skeleton(bool en) {
  std::string s = "{\n";
  for (const auto& k : PRODUCT_SCHEMA)
    s += std::string("  \"") + k.key + "\": <" + kind_text(k, en) + ">,  // " + (en ? k.en_ask : k.zh_ask) + "\n";
  const auto& secs = en ? PRODUCT_SECTIONS_EN : PRODUCT_SECTIONS;
  // Indexed by section position in the loop below, so both arrays need an entry for every section,
  // in the same order; a ninth section without one would read past the end.
  const char* const zh_what[] = {"這是什麼產品、用在哪裡", "CPU、GPU 與 AI 算力細節", "RAM、eMMC、M.2 與 SD",
                                 "乙太網路、PoE、Wi-Fi 與 5G", "USB、序列埠、音訊、GPIO 與顯示輸出", "插槽與擴充排針",
                                 "供電、工作溫度與尺寸", "作業系統、驅動程式與 SDK"};
  const char* const en_what[] = {"what the product is and where it is used", "CPU, GPU and AI details",
                                 "RAM, eMMC, M.2 and SD", "Ethernet, PoE, Wi-Fi and 5G",
                                 "USB, serial, audio, GPIO and display outputs", "slots and expansion headers",
                                 "power, operating temperature and dimensions", "operating systems, drivers and SDKs"};
  s += "  \"sections\": {\n";
  for (size_t i = 0; i < secs.size(); ++i)
    s += "    \"" + secs[i] + "\": \"" + (en ? en_what[i] : zh_what[i]) + "\"" + (i + 1 < secs.size() ? ",\n" : "\n");
  s += "  },\n";
  if (en) {
    s += "  \"entities\": [{\"name\": \"...\", \"kind\": \"technology|product|organization|other\", \"note\": \"...\", "
         "\"aliases\": [\"abbreviations and other names\"]}],\n";
    s += "  \"concepts\": [{\"name\": \"...\", \"note\": \"...\", \"aliases\": [\"abbreviations and other names\"]}]\n";
  } else {
    s += "  \"entities\": [{\"name\": \"...\", \"kind\": \"technology|product|organization|other\", \"note\": \"...\"}],\n";
    s += "  \"concepts\": [{\"name\": \"...\", \"note\": \"...\"}]\n";
  }
  s += "}\n";
  return s;
}

std::string build_prompt(bool en) {
  std::string s;
  if (en) {
    s += "You are a meticulous product-datasheet curator. Turn the datasheet the user provides into a "
         "structured product page.\n\n";
    s += "Output one JSON object only, with no preamble and no markdown fences, in this shape:\n";
    s += skeleton(true);
    s += "\nRules:\n";
    s += "- Values are quoted word for word from the datasheet; null (or left out) when absent; never guessed or "
         "filled in from general knowledge.\n";
    s += "- Number fields are numbers; flags are true or false.\n";
    s += "- Sections summarise the datasheet faithfully; an empty string when it says nothing for one.\n";
    s += "- Sections carry the datasheet's tables across: every model, quantity, rate, pin, slot and interface "
         "version of the category; 150 words and more per section is normal.\n";
    s += "- Model, part and version strings are copied character for character.\n";
    s += "- entities and concepts serve cross-product linking: only what the document mentions, with abbreviations "
         "in aliases; otherwise empty lists.\n";
    s += "- Language: write everything in English.\n";
  } else {
    s += "你是一位一絲不苟的產品規格整理員,要把使用者提供的規格書整理成結構化的產品頁。\n\n";
    s += "只輸出一個 JSON 物件,不要任何開場白,也不要 markdown 程式碼框,格式如下:\n";
    s += skeleton(false);
    s += "\n規則:\n";
    s += "- 每一個規格值(電壓、頻率、TOPS、腳位數、溫度、尺寸)都照原文一字不改,不可改寫或換算。\n";
    s += "- has_* 一律給 true 或 false,不可給 null;文件沒提到的功能就是 false。\n";
    s += "- 其他欄位文件沒有時給 null(文字)或 [](陣列),絕不可自己編。\n";
    s += "- 兩個工作溫度與 lan_ports 沒有明確數字時給 null。\n";
    s += "- sections 用文件本身的語言,精確、可追溯到規格書;文件沒有某一節的內容時給空字串。\n";
    s += "- sections 要把規格表搬過來:這一類的每個型號、數量、速率、腳位、插槽與介面版本都要寫(例如網路一節寫出每個埠"
         "與它的晶片及 PoE 功率預算),每節 150 字以上是正常的。\n";
    s += "- 型號、料號與版本字串逐字照抄。\n";
    s += "- entities 是文件裡點名的處理器、晶片組、技術、介面標準與平台代號;concepts 是應用場景與產品類別;只列明確寫出"
         "的,沒有就給空陣列。\n";
    s += std::string("- ") + settings::PROMPT_RULE + "\n";
  }
  return s;
}

bool is_en_exact(std::string_view lang) { return lang == "en"; }

std::optional<int64_t> int_of(const json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // The fraction is cut towards zero, so 4.9 gives 4 and -20.7 gives -20. The bound lies just
    // under 2^63 (about 9.22e18), because casting a double outside the range of int64_t is
    // undefined.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') continue;
      // A minus counts only directly before the first digit. "-20~60°C" gives -20, since the run
      // ends at "~", and "2 x 2.5GbE" gives 2; later numbers are not looked at.
      size_t start = (i > 0 && s[i - 1] == '-') ? i - 1 : i;
      size_t end = i;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      try {
        return core::parse_int(std::string_view(s).substr(start, end - start));
      } catch (const std::exception&) {
        return std::nullopt;  // too long a run for a number
      }
    }
  }
  return std::nullopt;
}

// Accepts yes-words in both languages, ignoring case and outer spaces. A JSON number is not read
// as a flag: the text "1" is true, the number 1 is false.
bool bool_of(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (!v.is_string()) return false;
  const std::string t = core::lower(core::trim(v.get<std::string>()));
  return t == "true" || t == "yes" || t == "有" || t == "1" || t == "是";
}

// A lone text becomes a list of one and is not split, so "SATA, M.2" stays a single item. Blank
// items are dropped, and any other kind gives an empty list.
json list_of(const json& v) {
  json out = json::array();
  if (v.is_array()) {
    for (const auto& item : v) {
      std::string t = core::trim(value_text(item));
      if (!t.empty()) out.push_back(t);
    }
  } else if (v.is_string()) {
    std::string t = core::trim(v.get<std::string>());
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

json str_of(const json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s == "null") return nullptr;
    return core::trim(s);
  }
  return core::trim(value_text(v));
}

}  // namespace

// Dynamic initialisation runs top to bottom within a source file, so these must stay below the
// section lists; above them, skeleton would read vectors not yet constructed.
const std::string PRODUCT_SYSTEM = build_prompt(false);
const std::string PRODUCT_SYSTEM_EN = build_prompt(true);

const std::vector<std::string>& product_sections(std::string_view lang) {
  return is_en_exact(lang) ? PRODUCT_SECTIONS_EN : PRODUCT_SECTIONS;
}

const std::string& overview_key(std::string_view lang) { return product_sections(lang).front(); }

// Keys without an English label fall back to the Chinese one, so storage_interfaces is "儲存介面" in
// English too; a key outside the schema comes back unchanged.
std::string schema_label(std::string_view key, std::string_view lang) {
  for (const auto& k : PRODUCT_SCHEMA)
    if (key == k.key) return (is_en_exact(lang) && k.en) ? k.en : k.zh;
  return std::string(key);
}

// A type name that does not match is no veto: the hints still decide. With the default threshold
// of 4, a head with just "Processor", "Memory", "DDR5" and "HDMI" passes with exactly four hits.
bool looks_like_product(std::string_view doc_type, std::string_view text, int threshold) {
  if (!doc_type.empty()) {
    if (core::contains(doc_type, "產品規格") || doc_type == "產品" ||
        core::contains(core::lower(doc_type), "product spec"))
      return true;
  }
  const std::string head = core::cp_prefix(text, 3000);
  int hits = 0;
  for (const auto& hint : _PRODUCT_HINTS)
    if (head.find(hint) != std::string::npos) ++hits;
  return hits >= threshold;
}

// Walks the schema rather than the answer, so the result holds every schema key and no other, even
// when the answer is not an object. A missing key leaves v null, which each coercion turns into
// its own empty form: null, false or [].
json normalize_product(const json& answer) {
  json typed = json::object();
  for (const auto& k : PRODUCT_SCHEMA) {
    json v;
    if (answer.is_object())
      if (auto it = answer.find(k.key); it != answer.end()) v = *it;
    const std::string kind = k.kind;
    if (kind == "bool") {
      typed[k.key] = bool_of(v);
    } else if (kind == "int") {
      auto n = int_of(v);
      typed[k.key] = n ? json(*n) : json(nullptr);
    } else if (kind == "list") {
      typed[k.key] = list_of(v);
    } else {
      typed[k.key] = str_of(v);
    }
  }
  return typed;
}

std::optional<ProductExtraction> extract_product(std::string_view text, const ExtractCall& call, int64_t max_tokens,
                                                 std::string_view lang, const std::optional<std::string>& effort) {
  const std::string& system = is_en_exact(lang) ? PRODUCT_SYSTEM_EN : PRODUCT_SYSTEM;
  const std::optional<json> answer = call(system, std::string(text), max_tokens, effort);
  if (!answer || !answer->is_object()) return std::nullopt;
  ProductExtraction out;
  out.typed = normalize_product(*answer);
  if (auto it = answer->find("sections"); it != answer->end() && it->is_object()) out.sections = *it;
  out.entities = named_items(answer->value("entities", json()));
  out.concepts = named_items(answer->value("concepts", json()));
  return out;
}

std::string _human_value(const json& value, std::string_view kind, std::string_view lang) {
  const bool en = is_en_exact(lang);
  // Flags are settled before the null test, so a missing flag reads "No", whereas other missing
  // values give an empty text and disappear from the attributes.
  if (kind == "bool") return (value.is_boolean() && value.get<bool>()) ? (en ? "Yes" : "有") : (en ? "No" : "無");
  if (value.is_null()) return "";
  if (kind == "int") return value.is_number() ? value.dump() : core::trim(value_text(value));
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : value) {
      std::string t = value_text(item);
      if (!t.empty()) items.push_back(std::move(t));
    }
    return core::join(items, en ? ", " : "、");
  }
  return value_text(value);
}

json build_attributes(const json& typed, std::string_view lang) {
  json attrs = json::object();
  const bool en = is_en_exact(lang);
  for (const auto& k : PRODUCT_SCHEMA) {
    if (std::string_view(k.key) == TEMP_MIN || std::string_view(k.key) == TEMP_MAX) continue;
    const json v = typed.is_object() ? typed.value(k.key, json()) : json();
    // Blank values are left out, but flags never are, because "No" is text too: an empty typed
    // object still yields the four has_* attributes.
    std::string shown = core::trim(_human_value(v, k.kind, lang));
    if (!shown.empty()) attrs[schema_label(k.key, lang)] = shown;
  }
  const json lo = typed.is_object() ? typed.value(TEMP_MIN, json()) : json();
  const json hi = typed.is_object() ? typed.value(TEMP_MAX, json()) : json();
  // One known bound is enough: -20 and 60 give "-20~60°C", null and 60 give "?~60°C", and two
  // nulls add nothing.
  if (!lo.is_null() || !hi.is_null()) {
    auto bound = [](const json& b) { return b.is_null() ? std::string("?") : (b.is_number() ? b.dump() : value_text(b)); };
    attrs[en ? "Operating temperature" : "工作溫度"] = bound(lo) + "~" + bound(hi) + "°C";
  }
  return attrs;
}

json build_outline(const json& sections, std::string_view lang) {
  json out = json::array();
  if (!sections.is_object()) return out;
  const auto& own = product_sections(lang);
  const auto& other = is_en_exact(lang) ? PRODUCT_SECTIONS : PRODUCT_SECTIONS_EN;
  // A model may answer with the other language's section names, so both lists are searched. The
  // order comes from the lists, not from the answer.
  for (const auto* list : {&own, &other})
    for (const auto& name : *list) {
      auto it = sections.find(name);
      if (it == sections.end()) continue;
      std::string body = core::trim(value_text(*it));
      if (!body.empty()) out.push_back({{"title", name}, {"summary", body}});
    }
  return out;
}

std::string overview_text(const json& sections, std::string_view lang) {
  if (!sections.is_object()) return "";
  // One of the two fixed names repeats the first key, which costs only a second lookup; the other
  // adds the other language's name.
  for (const std::string& key : {overview_key(lang), std::string("產品概述"), std::string("Overview")}) {
    auto it = sections.find(key);
    if (it == sections.end()) continue;
    std::string t = core::trim(value_text(*it));
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace kb::doctypes
