// Ingest benchmark, compared against the time the LLM stand-in itself takes to answer.
//
// Generates N documents (each with its own title, sharing entity and concept names with
// the others) and ingests them twice against fake-llm answering instantly:
//  1. served: through a real kb-server child process, uploads over HTTP and the worker
//     loops at their own periods (3 s convert poll, 1 s pause after every build) until
//     every document has its summary page; prints the wall time, documents per second and
//     the CPU seconds of kb-server and of fake-llm.
//  2. pipeline: the same loop passes in this process, back to back without the pauses
//     (intake, one convert pass, build passes until idle); then replays every request the
//     fake received during the builds, one after the other as the build sent them, to time
//     the fake alone. Prints documents per second and the server's own share of the build
//     time: everything but the fake's answers (prompt building, JSON cut-out, Traditional
//     conversion, page, index and log writing).
//
//  3. at wiki size: the pipeline again, into a generated wiki of 1,000 and then 10,000
//     summary pages (with their entity and concept pages), with the wiki's catalogue read
//     once before (as the server's warm-up does), so the per-document time shows whether
//     ingesting grows with the wiki. Goal: <= 50 ms of the server's own time per document
//     at 10,000 pages, and no more than 1.5x the 1,000-page figure.
//
// Usage: bench-ingest [pipeline documents (200)] [paragraphs per document (6)]
//                     [served documents (20)] [documents per wiki size (20)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "ingest/intake.h"
#include "ingest/loops.h"
#include "settings/config.h"
#include "wiki/index_log.h"
#include "bench/common/gen_wiki.h"
#include "bench/common/proc_stat.h"

namespace {

namespace fs = std::filesystem;
using kb::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Doc {
  std::string name;
  std::string text;
  std::string token;
};

std::string token_of(int k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[doc-%05d]", k);
  return buf;
}

std::vector<Doc> make_docs(int n, int paragraphs) {
  std::vector<Doc> docs;
  for (int k = 0; k < n; ++k) {
    Doc d;
    d.token = token_of(k);
    char name[32];
    std::snprintf(name, sizeof name, "bench_%05d.txt", k);
    d.name = name;
    for (int p = 0; p < paragraphs; ++p) {
      d.text += d.token + " 第 " + std::to_string(p + 1) + " 段:本文件說明設備 E" + std::to_string((k + p) % 40) +
                " 與流程 C" + std::to_string((k * 3 + p) % 20) +
                " 的維護要求,巡檢須逐項記錄並由主管簽核。The maintenance interval of unit " + std::to_string(k) +
                " is " + std::to_string(10 + p) + " days; the inspection covers valves, pumps and sensors.\n\n";
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

std::string reply_for(int k) {
  json entities = json::array(), concepts = json::array(), key_points = json::array();
  for (int i = 0; i < 4; ++i)
    entities.push_back(json{{"name", "設備 E" + std::to_string((k * 3 + i) % 40)}, {"kind", "設備"}, {"note", "維護對象"}});
  for (int i = 0; i < 2; ++i) concepts.push_back(json{{"name", "流程 C" + std::to_string((k + i) % 20)}, {"note", "巡檢"}});
  for (int i = 0; i < 3; ++i) key_points.push_back("第 " + std::to_string(i + 1) + " 項要點:维护周期为 30 天");
  return kb::core::dump_compact(json{{"title", "Bench document " + std::to_string(k) + " 維護說明"},
                                     {"doc_type", "手冊"},
                                     {"summary", "这份文件说明设备的维护要求与巡检流程。"},
                                     {"attributes", json{{"版本", "1." + std::to_string(k % 10)}}},
                                     {"entities", entities},
                                     {"concepts", concepts},
                                     {"related", json::array()},
                                     {"key_points", key_points},
                                     {"relations", json::array()}});
}

// fake-llm on a free port, with one rule per document and a catch-all for the condenser.
struct Fake {
  kb::core::ChildProcess child;
  int port = 0;
  fs::path log;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

void start_fake(Fake& fake, const fs::path& dir, int n) {
  json rules = json::array();
  for (int k = 0; k < n; ++k)
    rules.push_back(json{{"path", "/v1/chat/completions"},
                         {"contains", json::array({token_of(k)})},
                         {"replies", json::array({json{{"content", reply_for(k)}}})}});
  rules.push_back(json{{"replies", json::array({json{{"content", "合併後的摘要。"}}})}});
  kb::core::atomic_write(dir / "script.json", kb::core::dump_compact(json{{"rules", rules}}));
  fake.log = dir / "requests.jsonl";
  kb::core::ProcessOptions o;
  o.argv = {(kb::core::executable_dir() / "fake-llm").string(), "--port", "0", "--host", "127.0.0.1", "--script",
            (dir / "script.json").string(), "--log", fake.log.string()};
  fake.child.start(o);
  auto line = fake.child.read_line(std::chrono::seconds(15));
  if (!line || !line->starts_with("PORT ")) throw std::runtime_error("fake-llm did not start");
  fake.port = std::stoi(line->substr(5));
}

// A loopback port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

size_t summaries_in(const fs::path& wiki) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(wiki / "summaries", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md") ++n;
  return n;
}

kb::core::HttpResponse post(const std::string& url, const std::string& body, const std::string& type) {
  kb::core::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = {{"Content-Type", type}, {"X-KB-Lang", "zh"}};
  r.step_timeout = 600;
  return kb::core::http_fetch(r);
}

void run_served(const std::vector<Doc>& docs, const fs::path& root) {
  const fs::path ws = root / "served";
  fs::create_directories(ws);
  Fake fake;
  start_fake(fake, root, static_cast<int>(docs.size()));
  const int port = free_port();
  kb::core::ProcessOptions o;
  o.argv = {(kb::core::executable_dir() / "kb-server").string(), ws.string(), std::to_string(port)};
  o.env_set = {{"KB_CONFIG_DIR", (root / "config_served").string()},
               {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_LLM_SERVER_URL", fake.url()},
               {"KB_PYTORCH_LLM_URL", "http://127.0.0.1:9"},
               {"KB_BUILD_BACKEND", "llamacpp"},
               {"KB_AUTH", "0"},
               {"KB_LANG", "zh"}};
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG"};
  o.log_file = root / "served.log";
  o.capture_stdout = false;
  o.capture_stderr = false;
  kb::core::ChildProcess server;
  server.start(o);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto up_deadline = Clock::now() + std::chrono::seconds(30);
  while (true) {
    try {
      kb::core::HttpRequest r;
      r.url = base + "/api/status";
      if (kb::core::http_fetch(r).head.status == 200) break;
    } catch (const std::exception&) {
    }
    if (Clock::now() > up_deadline || !server.running()) throw std::runtime_error("kb-server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const double cpu0 = kb::bench::cpu_seconds(server.pid()), fake_cpu0 = kb::bench::cpu_seconds(fake.child.pid());
  const auto t0 = Clock::now();
  const std::string boundary = "benchBoundary0x1";
  for (size_t i = 0; i < docs.size(); i += 25) {
    std::string body;
    for (size_t j = i; j < std::min(docs.size(), i + 25); ++j)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + docs[j].name +
              "\"\r\nContent-Type: text/plain\r\n\r\n" + docs[j].text + "\r\n";
    body += "--" + boundary + "--\r\n";
    const auto r = post(base + "/api/upload", body, "multipart/form-data; boundary=" + boundary);
    if (r.head.status != 200) throw std::runtime_error("upload answered " + std::to_string(r.head.status));
  }
  const double upload_s = seconds_since(t0);
  while (summaries_in(ws / "wiki_default") < docs.size()) {
    if (!server.running()) throw std::runtime_error("kb-server ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double wall = seconds_since(t0);
  const double cpu = kb::bench::cpu_seconds(server.pid()) - cpu0, fake_cpu = kb::bench::cpu_seconds(fake.child.pid()) - fake_cpu0;
  server.terminate();
  server.wait(std::chrono::seconds(5));

  std::printf("served (kb-server, %zu documents, loops at their own periods):\n", docs.size());
  std::printf("  uploads %.2f s; all built after %.1f s: %.2f documents/s\n", upload_s, wall, docs.size() / wall);
  std::printf("  kb-server CPU %.2f s (%.1f ms per document), fake-llm CPU %.2f s\n", cpu, 1000 * cpu / docs.size(),
              fake_cpu);
  std::printf("  (the wall time holds the 1 s pause after every build and the 3 s convert poll)\n");
}

// The server's own milliseconds per built document of the last run_pipeline.
double last_own_ms = 0;

void run_pipeline(const std::vector<Doc>& docs, const fs::path& root, size_t wiki_pages = 0) {
  const fs::path ws = root / ("pipeline_" + std::to_string(wiki_pages));
  fs::create_directories(ws);
  size_t before_pages = 0;
  if (wiki_pages > 0) {
    kb::bench::WikiShape shape;
    shape.summaries = wiki_pages;
    shape.entities = wiki_pages / 5;
    shape.concepts = wiki_pages / 10;
    before_pages = kb::bench::generate_wiki(ws / "wiki_default", shape).pages;
  }
  Fake fake;
  fs::create_directories(root / "fake2");
  start_fake(fake, root / "fake2", static_cast<int>(docs.size()));
  ::setenv("KB_WORKSPACES_ROOT", ws.c_str(), 1);
  ::setenv("KB_CONFIG_DIR", (root / "config_pipeline").c_str(), 1);
  ::setenv("KB_LLM_SERVER_URL", fake.url().c_str(), 1);
  ::setenv("KB_BUILD_BACKEND", "llamacpp", 1);
  ::setenv("KB_LANG", "zh", 1);
  ::unsetenv("MODEL_TAG");
  kb::settings::reload();
  kb::settings::ensure_workspace();
  if (wiki_pages > 0) kb::wiki::render_index(kb::settings::paths_for().wiki);  // the warm-up's catalogue read

  // The pipeline's console lines would drown the results: standard output goes to
  // /dev/null while the passes run.
  std::cout.flush();
  std::fflush(stdout);
  const int console = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  const auto t0 = Clock::now();
  kb::ingest::ImportIndex index = kb::ingest::_import_index();
  kb::ingest::IntakeLists lists;
  for (const auto& d : docs) kb::ingest::take_in(d.name, d.text, index, lists, "", "zh");
  const double intake_s = seconds_since(t0);
  const auto t1 = Clock::now();
  kb::ingest::convert_pass();
  const double convert_s = seconds_since(t1);
  const size_t log_before = kb::core::read_file_if_exists(fake.log).value_or("").size();
  const auto t2 = Clock::now();
  std::string waiting;
  size_t passes = 0;
  while (kb::ingest::ingest_pass(&waiting)) ++passes;
  const double build_s = seconds_since(t2);
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(console, 1);
  ::close(console);
  ::close(null_fd);
  const size_t built = summaries_in(kb::settings::paths_for().wiki);  // generated pages included

  // Replay what the builds asked, in order, to time the fake's part alone.
  const std::string log = kb::core::read_file_if_exists(fake.log).value_or("").substr(log_before);
  size_t replayed = 0;
  const auto t3 = Clock::now();
  for (const auto& line : kb::core::split_lines(log)) {
    if (kb::core::trim(line).empty()) continue;
    const json rec = kb::core::parse_json(line);
    kb::core::HttpRequest r;
    r.method = rec.value("method", "GET");
    r.url = fake.url() + rec.value("path", "/");
    if (rec.contains("body") && !rec["body"].is_null())
      r.body = rec["body"].is_string() ? rec["body"].get<std::string>() : kb::core::dump_compact(rec["body"]);
    r.headers = {{"Content-Type", "application/json"}};
    kb::core::http_request(r, nullptr, [](std::string_view) { return true; });
    ++replayed;
  }
  const double fake_s = seconds_since(t3);
  const double own = build_s - fake_s;

  last_own_ms = 1000 * own / std::max<size_t>(built - wiki_pages, 1);
  std::printf("pipeline (loop passes back to back in this process, %zu documents into a wiki of %zu pages, %zu built "
              "in %zu passes, %s):\n",
              docs.size(), before_pages, built - wiki_pages, passes, waiting.c_str());
  std::printf("  intake %.3f s, convert %.3f s, build %.3f s: %.1f documents/s built\n", intake_s, convert_s, build_s,
              (built - wiki_pages) / build_s);
  std::printf("  fake-llm alone (%zu requests replayed): %.3f s\n", replayed, fake_s);
  std::printf("  server's own share of the build: %.3f s of %.3f s (%.0f %%), %.2f ms per document\n", own, build_s,
              100 * own / build_s, last_own_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int paragraphs = argc > 2 ? std::atoi(argv[2]) : 6;
  const int served_n = argc > 3 ? std::atoi(argv[3]) : 20;
  const int sized_n = argc > 4 ? std::atoi(argv[4]) : 20;
  char tmpl[] = "/tmp/bench-ingest-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  int rc = 0;
  try {
    const auto docs = make_docs(n, paragraphs);
    std::printf("ingest benchmark: %d paragraphs per document (~%zu characters)\n", paragraphs,
                kb::core::cp_length(make_docs(1, paragraphs).front().text));
    if (served_n > 0) run_served(make_docs(served_n, paragraphs), root);
    if (n > 0) run_pipeline(docs, root);
    if (sized_n > 0) {
      run_pipeline(make_docs(sized_n, paragraphs), root, 1000);
      const double at_1k = last_own_ms;
      run_pipeline(make_docs(sized_n, paragraphs), root, 10000);
      const double at_10k = last_own_ms;
      std::printf("goal <= 50 ms per document at 10,000 pages: %s (%.1f ms)\n", at_10k <= 50 ? "met" : "NOT met", at_10k);
      std::printf("goal flat from 1,000 to 10,000 pages (<= 1.5x): %s (%.1f -> %.1f ms)\n",
                  at_10k <= 1.5 * at_1k ? "met" : "NOT met", at_1k, at_10k);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-ingest: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
