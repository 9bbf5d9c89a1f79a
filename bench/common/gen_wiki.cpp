/*
 * Fills a wiki directory with synthetic pages and builds queries against them, with the random
 * choices of each call drawn from one seeded generator. Summary pages come first and record which
 * nodes they link to, so that the entity and concept pages written afterwards can list their
 * back-links. The stems doc_, entity_ and concept_ plus an index tie the output together: links,
 * staging files and expected hits each spell these names on their own, so a rename has to be made
 * in all of them.
 */
#include "bench/common/gen_wiki.h"

#include <fstream>
#include <stdexcept>

#include "wiki/summary_page.h"

namespace kb::bench {
namespace {

// splitmix64: the same numbers on every platform and library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // Relies on unsigned wraparound. The state itself moves by a fixed step; the lines below
    // scramble only a copy of it.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n-1. For n = 0 it returns 0 without advancing the state, which avoids a modulo by
  // zero, but pick() would then index an empty vector, so its argument must have elements.
  size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  uint64_t state_;
};

const std::vector<std::string> ZH = {
    "電源", "控制器", "規格", "安全", "溫度", "電壓", "測試", "流程", "模組", "介面", "記憶體", "處理器", "散熱",
    "風扇", "網路", "協定", "認證", "標準", "維護", "保固", "品質", "生產", "材料", "尺寸", "重量", "功耗",
    "效能", "頻率", "通訊", "感測器", "馬達", "驅動", "韌體", "軟體", "硬體", "電池", "充電", "輸出", "輸入",
    "信號", "噪音", "振動", "防水", "防塵", "外殼", "螢幕", "按鍵", "指示燈", "連接器", "線材", "包裝", "運輸",
    "倉儲", "訂單", "客戶", "供應商", "合約", "報價", "預算", "時程", "稽核", "風險", "專案", "會議", "財報"};
const std::vector<std::string> EN = {
    "power",      "controller", "module",   "interface",  "sensor",    "firmware",  "voltage",   "current",
    "thermal",    "fan",        "network",  "protocol",   "memory",    "storage",   "battery",   "charger",
    "output",     "input",      "signal",   "noise",      "vibration", "enclosure", "display",   "button",
    "connector",  "cable",      "package",  "shipping",   "warehouse", "order",     "customer",  "supplier",
    "contract",   "quote",      "budget",   "schedule",   "quality",   "production", "material", "weight",
    "efficiency", "frequency",  "bandwidth", "latency",   "throughput", "security", "compliance", "warranty",
    "maintenance", "calibration", "accuracy", "resolution", "capacity", "torque",   "pressure",  "filter"};
const std::vector<std::string> GLUE = {"的", "與", "和", "在", "對", "以及", "需要", "提供", "支援", "符合"};
const std::vector<std::string> TYPES = {"產品規格", "研究論文", "計劃書", "財務報表", "法規", "Regulation", "Product spec"};
const std::vector<std::string> PREFIX = {"ZT", "PX", "KM", "QA", "RB", "HX", "VN", "LT"};
const std::vector<std::string> UNITS = {"V", "mA", "mm", "kg", "°C", "Hz", "W", "dB"};

// Adding 100 to a draw of 0 to 899 keeps the number at three digits, 100 to 999.
std::string code(Rng& rng) { return rng.pick(PREFIX) + std::to_string(100 + rng.below(900)); }

// Counts passes, not words: a glue word is followed by a Chinese word in the same pass. A draw of
// 0 adds an English word with a trailing space, 1 adds glue plus Chinese, 2 and 3 add Chinese
// alone. Zero passes still yield the closing full stop.
std::string sentence(Rng& rng, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    switch (rng.below(4)) {
      case 0:
        s += rng.pick(EN) + " ";
        break;
      case 1:
        s += rng.pick(GLUE);
        [[fallthrough]];
      default:
        s += rng.pick(ZH);
    }
  }
  return s + "。";
}

// Binary mode stops newline translation, so text.size() matches the bytes meant for the file. The
// counters move only after the stream check, so a write that throws is not counted.
void write(const fs::path& p, const std::string& text, GeneratedWiki& out) {
  std::ofstream f(p, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
  ++out.pages;
  out.bytes += text.size();
}

// Depends on the index alone and draws nothing from the generator. Index 2 in "entities" gives
// "Entity 2 規格module"; the two word lists differ in length, so their pairing shifts as the index
// grows.
std::string node_name(const std::string& folder, size_t i) {
  return (folder == "entities" ? "Entity " : "概念 ") + std::to_string(i) + " " + ZH[i % ZH.size()] + EN[i % EN.size()];
}

}  // namespace

GeneratedWiki generate_wiki(const fs::path& wiki_dir, const WikiShape& shape) {
  GeneratedWiki out;
  for (const char* sub : {"summaries", "entities", "concepts"}) fs::create_directories(wiki_dir / sub);
  // One generator serves the whole call, so adding, removing or reordering a draw changes the text
  // of everything produced after it.
  Rng rng(shape.seed);
  // Back-links collected per node page while the summaries are written.
  std::vector<std::vector<size_t>> entity_links(shape.entities), concept_links(shape.concepts);
  for (size_t i = 0; i < shape.summaries; ++i) {
    wiki::SummaryPage p;
    const std::string product = code(rng);
    const std::string slug = "doc_" + std::to_string(i);
    p.source = slug + ".pdf";
    // The trailing number is what the "文件 <i>" queries of labelled_queries() look for.
    p.title = product + " " + rng.pick(EN) + " " + rng.pick(ZH) + rng.pick(ZH) + "文件 " + std::to_string(i);
    p.doc_type = rng.pick(TYPES);
    p.summary = sentence(rng, 14) + "\n" + sentence(rng, 10);
    p.ingested = "2026-01-01T00:00:00";
    for (size_t c = 0; c < shape.chapters; ++c)
      p.outline.push_back({rng.pick(ZH) + rng.pick(EN) + " " + std::to_string(c + 1), sentence(rng, 12)});
    // The index in the key keeps attributes apart when the same word is drawn twice, so none
    // overwrites another.
    for (size_t a = 0; a < shape.attributes; ++a)
      p.attributes[rng.pick(ZH) + std::to_string(a)] = std::to_string(rng.below(1000)) + " " + rng.pick(UNITS);
    for (size_t k = 0; k < shape.key_points; ++k) p.key_points.push_back(sentence(rng, 9));
    for (size_t r = 0; r < shape.relations; ++r) p.relations.push_back({product, rng.pick(ZH), rng.pick(EN)});
    for (size_t l = 0; l < shape.links_per_page; ++l) {
      // Even slots go to entities and odd ones to concepts, so three links give entity, concept,
      // entity. Without entities every slot falls to concepts; without concepts the odd slots add
      // nothing. A node drawn twice by one page is also listed twice in its back-links.
      if (shape.entities && l % 2 == 0) {
        const size_t e = rng.below(shape.entities);
        p.entities.push_back("entity_" + std::to_string(e));
        entity_links[e].push_back(i);
      } else if (shape.concepts) {
        const size_t c = rng.below(shape.concepts);
        p.concepts.push_back("concept_" + std::to_string(c));
        concept_links[c].push_back(i);
      }
    }
    write(wiki_dir / "summaries" / (slug + ".md"), wiki::render_summary_page(p), out);
  }
  // Writes one page per element of links, including nodes that no summary picked, whose back-link
  // section stays empty.
  auto node_pages = [&](const std::string& folder, const char* stem, const char* type,
                        const std::vector<std::vector<size_t>>& links) {
    for (size_t n = 0; n < links.size(); ++n) {
      const std::string name = node_name(folder, n);
      std::string text = std::string("---\ntype: ") + type + "\nname: " + name + "\n---\n\n# " + name + "\n\n" +
                         sentence(rng, 8) + "\n\n## 出現於\n";
      for (size_t s : links[n])
        text += "- [[summaries/doc_" + std::to_string(s) + "]] — doc_" + std::to_string(s) + ".pdf\n";
      write(wiki_dir / folder / (std::string(stem) + std::to_string(n) + ".md"), text, out);
    }
  };
  node_pages("entities", "entity_", "entity", entity_links);
  node_pages("concepts", "concept_", "concept", concept_links);
  return out;
}

// Uses its own generator, so the text is unrelated to the summaries; only the doc_<i> names match.
// Returns the number of files, not of page sections: count = 2 with pages_each = 3 returns 2.
size_t generate_staging(const fs::path& staging_dir, size_t count, size_t pages_each, uint64_t seed) {
  fs::create_directories(staging_dir);
  Rng rng(seed);
  GeneratedWiki out;
  for (size_t i = 0; i < count; ++i) {
    std::string text = "---\nsource: doc_" + std::to_string(i) + ".pdf\n---\n\n";
    for (size_t p = 1; p <= pages_each; ++p) {
      text += "## 第 " + std::to_string(p) + " 頁\n\n";
      for (int k = 0; k < 6; ++k) text += sentence(rng, 16) + "\n";
      text += "\n";
    }
    write(staging_dir / ("doc_" + std::to_string(i) + ".md"), text, out);
  }
  return out.pages;
}

// Rotates through entity, concept and summary by i % 3, and a turn whose node kind is absent from
// the shape becomes a summary query. The shape must be the one given to generate_wiki(), or the
// expected files may not exist.
std::vector<LabelledQuery> labelled_queries(const WikiShape& shape, size_t count, uint64_t seed) {
  Rng rng(seed);
  std::vector<LabelledQuery> out;
  for (size_t i = 0; i < count; ++i) {
    if (i % 3 == 0 && shape.entities) {
      const std::string n = std::to_string(rng.below(shape.entities));
      out.push_back({"Entity " + n, "entities/entity_" + n + ".md"});
    } else if (i % 3 == 1 && shape.concepts) {
      const std::string n = std::to_string(rng.below(shape.concepts));
      out.push_back({"概念 " + n, "concepts/concept_" + n + ".md"});
    } else {
      const std::string n = std::to_string(rng.below(shape.summaries));
      out.push_back({"文件 " + n, "summaries/doc_" + n + ".md"});
    }
  }
  return out;
}

// Cycles through five question forms, so a count of 50 gives ten of each.
std::vector<std::string> query_set(size_t count, uint64_t seed) {
  Rng rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    switch (i % 5) {
      case 0:
        out.push_back(code(rng) + " 的" + rng.pick(ZH) + "規格是多少?");
        break;
      case 1:
        out.push_back(rng.pick(EN) + " " + rng.pick(EN) + " " + rng.pick(ZH) + "測試流程");
        break;
      case 2:
        out.push_back("哪一份文件提到" + rng.pick(ZH) + "和" + rng.pick(ZH) + "?");
        break;
      case 3:
        out.push_back("What does the " + rng.pick(EN) + " " + rng.pick(EN) + " section say about " + rng.pick(EN) + "?");
        break;
      default:
        // The prefix XQ is not in PREFIX and code() never makes four digits, so no generated
        // product code equals this one.
        out.push_back("XQ9999 quantum 量子糾纏 " + std::to_string(i));  // matches little or nothing
    }
  }
  return out;
}

}  // namespace kb::bench
