// The OCR comparison's longest-common-block matcher against Python's
// difflib.SequenceMatcher(autojunk=False), the matcher whose results it must reproduce,
// on the same generated pairs in one run.
//
// Each pair is a correct text of Traditional Chinese characters, Latin letters and digits
// with line breaks and blanks, and a "recognised" copy with the errors OCR makes: about
// 4 % of the characters replaced by a similar-looking one, 1 % dropped, 1 % doubled, and
// the layout changed. Both sides remove white space, then match; the benchmark prints both
// times and the ratio per size, and fails when the two disagree on `matched`.
//
// Usage: bench-ocr-compare [max_chars]   (default 100000; sizes 1,000, 10,000, ... up to
// it; needs python3 in PATH)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "ocr/ocr_test.h"

using namespace kb;

namespace {

struct Pair {
  std::string truth;
  std::string got;
};

Pair make_pair(size_t chars, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> cjk(0, 2999);
  std::uniform_int_distribution<int> latin(0, 35);
  auto random_char = [&]() -> char32_t {
    if (pick(rng) < 75) return static_cast<char32_t>(0x4E00 + cjk(rng));
    const int l = latin(rng);
    return l < 26 ? static_cast<char32_t>('a' + l) : static_cast<char32_t>('0' + l - 26);
  };
  std::u32string truth, got;
  for (size_t i = 0; i < chars; ++i) {
    const char32_t c = random_char();
    truth += c;
    if (i % 37 == 36) truth += U'\n';
    const int roll = pick(rng);
    if (roll < 4) {
      got += c + 1;  // a neighbour in the code chart stands in for a look-alike
    } else if (roll < 5) {
      // dropped
    } else if (roll < 6) {
      got += c;
      got += c;
    } else {
      got += c;
    }
    if (i % 23 == 22) got += U' ';
  }
  return {core::to_utf8(truth), core::to_utf8(got)};
}

const char* kPython = R"(import difflib, json, sys, time
pairs = json.load(open(sys.argv[1], encoding="utf-8"))
out = []
for p in pairs:
    a = "".join(ch for ch in p["truth"] if not ch.isspace())
    b = "".join(ch for ch in p["got"] if not ch.isspace())
    t = time.perf_counter()
    m = difflib.SequenceMatcher(None, a, b, autojunk=False)
    matched = sum(x.size for x in m.get_matching_blocks())
    out.append({"matched": matched, "seconds": time.perf_counter() - t})
print(json.dumps(out))
)";

}  // namespace

int main(int argc, char** argv) {
  const size_t max_chars = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::vector<Pair> pairs;
  std::vector<size_t> sizes;
  for (size_t n = 1000; n <= max_chars; n *= 10) {
    sizes.push_back(n);
    pairs.push_back(make_pair(n, static_cast<unsigned>(n)));
  }
  if (pairs.empty()) {
    std::fprintf(stderr, "max_chars must be at least 1000\n");
    return 2;
  }

  std::vector<double> ours;
  std::vector<int64_t> ours_matched;
  for (const Pair& p : pairs) {
    const auto start = std::chrono::steady_clock::now();
    const json r = ocr::compare(p.got, p.truth);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ours_matched.push_back(r["matched"].get<int64_t>());
  }

  char tmpl[] = "/tmp/kb-bench-compare-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return 1;
  json all = json::array();
  for (const Pair& p : pairs) all.push_back({{"truth", p.truth}, {"got", p.got}});
  const std::string data = all.dump();
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return 1;
  ::close(fd);
  core::ProcessOptions o;
  o.argv = {"python3", "-c", kPython, tmpl};
  o.timeout = std::chrono::minutes(30);
  const core::ProcessResult py = core::run_process(o);
  std::remove(tmpl);
  if (py.exit_code != 0) {
    std::fprintf(stderr, "python3 failed: %s\n", py.err.c_str());
    return 1;
  }
  const json theirs = json::parse(py.out);

  bool same = true;
  std::printf("%10s %12s %12s %10s %10s %8s\n", "chars", "ours (s)", "difflib (s)", "ratio", "matched", "same");
  for (size_t i = 0; i < pairs.size(); ++i) {
    const double t = theirs[i]["seconds"].get<double>();
    const int64_t m = theirs[i]["matched"].get<int64_t>();
    const bool eq = m == ours_matched[i];
    same = same && eq;
    std::printf("%10zu %12.4f %12.4f %9.1fx %10lld %8s\n", sizes[i], ours[i], t, ours[i] > 0 ? t / ours[i] : 0.0,
                static_cast<long long>(ours_matched[i]), eq ? "yes" : "NO");
  }
  return same ? 0 : 1;
}
