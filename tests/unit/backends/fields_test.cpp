// The pure pieces of backend management: request fields, launch parameters, the llama.cpp
// command line, log tails, load progress and URL ports.
#include <gtest/gtest.h>

#include "backends/backend_common.h"
#include "backends/llamacpp_manager.h"
#include "backends/pytorch_manager.h"
#include "backends/request_fields.h"
#include "core/errors.h"
#include "core/process.h"
#include "support.h"

namespace kb::backends {
namespace {

using test::TempDir;
using test::write_file;

// Numbers may arrive as text, and fractions are cut toward zero: 20.9 gives 20 and -7.9 gives -7.
// Text that is not wholly a number, such as 12a, and booleans give 0. Unknown choices fall back to
// their defaults, and flags follow truthiness, so the non-empty text "false" turns jinja on.
TEST(BackendFields, LlamaParamsFromBodies) {
  struct Case {
    json body;
    json want;  // keys checked
  };
  const Case cases[] = {
      {json::object(),
       {{"ctx", 0}, {"ngl", 0}, {"threads", 0}, {"batch", 0}, {"parallel", 0}, {"flash_attn", "auto"},
        {"kv_type", "f16"}, {"jinja", false}, {"no_mmap", false}}},
      {{{"ctx", "4096"}, {"ngl", 20.9}, {"threads", "-3"}, {"batch", "12a"}, {"parallel", true}},
       {{"ctx", 4096}, {"ngl", 20}, {"threads", -3}, {"batch", 0}, {"parallel", 0}}},
      {{{"ctx", -7.9}, {"flash_attn", "ON"}, {"kv_type", "Q8_0"}}, {{"ctx", -7}, {"flash_attn", "on"}, {"kv_type", "q8_0"}}},
      {{{"flash_attn", "maybe"}, {"kv_type", "q3_k"}, {"jinja", "false"}, {"no_mmap", 1}},
       {{"flash_attn", "auto"}, {"kv_type", "f16"}, {"jinja", true}, {"no_mmap", true}}},
      {{{"mmproj", "  proj.gguf "}, {"mmproj_offload", 0}}, {{"mmproj", "proj.gguf"}, {"mmproj_offload", false}}},
      {{{"mmproj", nullptr}}, {{"mmproj", ""}}},
      // The layer count also takes the server's own words; an empty one keeps its default.
      {{{"ngl", "AUTO"}}, {{"ngl", "auto"}}},
      {{{"ngl", " all "}}, {{"ngl", "all"}}},
      {{{"ngl", ""}}, {{"ngl", 0}}},
  };
  for (const auto& c : cases) {
    const json got = _llama_params(c.body);
    // Only the keys a case names are compared, so each row shows just the fields it is about.
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << c.body.dump() << " key " << k;
  }
  // The projector keys appear only when the body has them. A null mmproj becomes an empty text
  // instead, so a field that was not sent can be told from one that was cleared.
  EXPECT_FALSE(_llama_params(json::object()).contains("mmproj"));
  EXPECT_FALSE(_llama_params(json::object()).contains("mmproj_offload"));
  const json keys = _llama_params(json::object());
  // The keys must come out in the order they were put in; sorted by name, batch would be first.
  // This relies on a json type that keeps insertion order.
  std::vector<std::string> order;
  for (const auto& [k, v] : keys.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"ctx", "ngl", "threads", "batch", "parallel", "flash_attn", "kv_type",
                                             "jinja", "no_mmap"}));
}

// Null, false, 0 and empty text all read as empty, the same as a missing key, while 12 becomes
// "12". Blanks are trimmed unless the third argument is false.
TEST(BackendFields, TextFieldAndQuant) {
  const json body = {{"a", nullptr}, {"b", false}, {"c", 0}, {"d", ""}, {"e", " x "}, {"f", 12}, {"g", true}};
  EXPECT_EQ(body_text(body, "a"), "");
  EXPECT_EQ(body_text(body, "b"), "");
  EXPECT_EQ(body_text(body, "c"), "");
  EXPECT_EQ(body_text(body, "d"), "");
  EXPECT_EQ(body_text(body, "e"), "x");
  EXPECT_EQ(body_text(body, "e", false), " x ");
  EXPECT_EQ(body_text(body, "f"), "12");
  EXPECT_EQ(body_text(body, "missing"), "");
  // Known values are accepted after trimming; anything else, even the plausible 16bit, becomes
  // 4bit without an error.
  for (const auto& [q, want] : std::vector<std::pair<json, std::string>>{
           {"8bit", "8bit"}, {" bf16 ", "bf16"}, {"16bit", "4bit"}, {nullptr, "4bit"}, {"", "4bit"}}) {
    EXPECT_EQ(body_quant(json{{"quant", q}}), want);
  }
}

// The command line starts with the fixed server, model, host and port entries, then adds options
// in a set order, so whole vectors can be compared. The last argument is a lookup that turns a
// projector name into a path; the test passes one that finds nothing and one that finds
// everything.
TEST(BackendFields, LlamaCommandLine) {
  auto none = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
  json p = _LLAMA_DEFAULTS();
  p.update(json{{"ctx", 8192}, {"ngl", 99}, {"threads", 0}, {"batch", 0}, {"parallel", 2}, {"flash_attn", "on"},
                {"kv_type", "q8_0"}, {"no_mmap", false}, {"jinja", true}});
  // Threads and batch are 0 and so leave no option, which lets the server choose. One kv_type sets
  // both -ctk and -ctv, and the alias is the model's file name without its folder.
  EXPECT_EQ(llama_command_line("/b/llama-server", "/m/x.gguf", 8080, p, none),
            (std::vector<std::string>{"/b/llama-server", "-m", "/m/x.gguf", "--host", "127.0.0.1", "--port", "8080",
                                      "-c", "8192", "-ngl", "99", "-np", "2", "-fa", "on", "-ctk", "q8_0", "-ctv",
                                      "q8_0", "--jinja", "--alias", "x.gguf"}));
  // The layer count in the server's own words passes as given; parallel 0 names two slots.
  p.update(json{{"ngl", "all"}, {"parallel", 0}});
  const auto all = llama_command_line("/b/llama-server", "/m/x.gguf", 8080, p, none);
  // Entries 0 to 6 are the program, -m with its path, --host with its address and --port with its
  // number, so the options begin at 7 and the three pairs end before 13.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 7, all.begin() + 13),
            (std::vector<std::string>{"-c", "8192", "-ngl", "all", "-np", "2"}));
  // ngl 0 and texts "0" leave options out; absent flash_attn and kv_type take their defaults.
  const json q = {{"ngl", 0}, {"ctx", "0"}, {"batch", "512"}, {"jinja", false}, {"no_mmap", true},
                  {"mmproj", "p.gguf"}, {"mmproj_offload", false}};
  auto found = [](const std::string& n) -> std::optional<fs::path> { return fs::path("/g") / n; };
  // The text "512" passes as a number would. The default kv_type adds no -ctk or -ctv, while jinja
  // set to false is stated as --no-jinja and not merely left out.
  EXPECT_EQ(llama_command_line("/b/s", "/m/x.gguf", 1, q, found),
            (std::vector<std::string>{"/b/s", "-m", "/m/x.gguf", "--host", "127.0.0.1", "--port", "1", "-b", "512",
                                      "-np", "2", "-fa", "auto", "--no-mmap", "--mmproj", "/g/p.gguf", "--no-mmproj-offload",
                                      "--no-jinja", "--alias", "x.gguf"}));
  // A projector that cannot be found is left out.
  const auto without = llama_command_line("/b/s", "/m/x.gguf", 1, json{{"mmproj", "gone.gguf"}}, none);
  EXPECT_EQ(std::find(without.begin(), without.end(), "--mmproj"), without.end());
  // The line ends with the jinja switch, --alias and the name, so the switch is third from the
  // end. With no jinja key the switch is on here, although _llama_params fills in false for an
  // empty body.
  EXPECT_EQ(without[without.size() - 3], "--jinja");
}

// The log is about 54 KB, far more than the three lines asked for. Carriage returns are removed,
// and the blank lines at the end are dropped before counting, or they would use up the three.
TEST(BackendFields, ReadTailFromTheEnd) {
  TempDir tmp;
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\r\n";
  write_file(tmp / "a.log", big + "\n\n");
  EXPECT_EQ(_read_tail(tmp / "a.log", 3), "line 4997\nline 4998\nline 4999");
  write_file(tmp / "b.log", "  only\xff line  \n");
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, written here as its three bytes,
  // so the tail can always be put into JSON.
  EXPECT_EQ(_read_tail(tmp / "b.log"), "only\xEF\xBF\xBD line");
  // A missing log reads the same as an empty one, so callers need no check before the first start.
  EXPECT_EQ(_read_tail(tmp / "missing.log"), "");
  write_file(tmp / "empty.log", "");
  EXPECT_EQ(_read_tail(tmp / "empty.log"), "");
}

// One slash after the port is allowed, but a further path is not. A missing port, trailing letters
// and 99999, which is above the highest port 65535, are all refused with the whole URL in the
// message.
TEST(BackendFields, PortOfUrl) {
  EXPECT_EQ(port_of_url("http://127.0.0.1:8090"), 8090);
  EXPECT_EQ(port_of_url("http://127.0.0.1:8080/"), 8080);
  for (const char* bad : {"http://127.0.0.1", "http://127.0.0.1:80x", "http://h:99999", "http://127.0.0.1:8080/v1"}) {
    try {
      port_of_url(bad);
      ADD_FAILURE() << bad;
    } catch (const core::BiRuntimeError& e) {
      EXPECT_EQ(e.en(), std::string(bad) + " does not end in a port number; cannot start");
      EXPECT_EQ(e.zh(), std::string(bad) + " 結尾沒有 port 號碼,無法啟動");
    }
  }
}

// No server is started: the manager works out its progress from the log alone, so writing the file
// is enough to put it in any phase.
TEST(BackendFields, PytorchLoadProgress) {
  TempDir tmp;
  PytorchOptions o;
  o.paths = {tmp / "prog", tmp / "models", tmp / "config", tmp / "logs"};
  o.url = "http://127.0.0.1:1";
  PytorchServerManager m(o);
  fs::create_directories(tmp / "logs");
  struct Case {
    std::string log;
    std::string phase;
    json percent;
  };
  // The phase follows the furthest marker reached, while the percentage comes from the shard count
  // and outlives the loading phase, as the 25 shows. Exact halves go to the even number: 3/8 is
  // 37.5 and gives 38, 1/8 is 12.5 and gives 12. A count of 0/0 is ignored, which also avoids
  // dividing by zero.
  const Case cases[] = {
      {"", "準備中", nullptr},
      {"VRAM 預檢 ok\n", "檢查記憶體", nullptr},
      {"載入模型\nLoading  3 / 8 shards\n", "載入權重", 38},
      {"載入模型\n1/8\n", "載入權重", 12},
      {"載入模型\n2/8\n模型載入完成\ncommit 預檢\n", "即將就緒", 25},
      {"0/0\n", "準備中", nullptr},
  };
  for (const auto& c : cases) {
    write_file(m.log_path(), c.log);
    const json got = m.load_progress();
    EXPECT_EQ(got["phase"], c.phase) << c.log;
    EXPECT_EQ(got["percent"], c.percent) << c.log;
  }
}

// This server's log gives no share of the work done, so percent stays null in every phase. Markers
// are matched without regard to case, and a listening line outranks the loading line before it.
TEST(BackendFields, LlamaLoadPhase) {
  TempDir tmp;
  LlamaOptions o;
  o.paths = {tmp / "prog", tmp / "models", tmp / "config", tmp / "logs"};
  o.url = "http://127.0.0.1:1";
  LlamaCppManager m(o);
  fs::create_directories(tmp / "logs");
  for (const auto& [log, phase] : std::vector<std::pair<std::string, std::string>>{
           {"build info\n", "啟動中"},
           // The HTTP threads are named before the weights load: that is not readiness.
           {"srv    init: using 8 threads for HTTP server\n", "啟動中"},
           {"srv    init: using 8 threads for HTTP server\nsrv    load_model: loading model '/m/q.gguf'\n", "載入權重"},
           {"LOAD_TENSORS: x\n", "載入權重"},
           {"loading model\nmain: server is listening on http://127.0.0.1:8080 - starting the main loop\n", "即將就緒"},
           // Builds from August 2026: stamped lines, no HTTP thread line, readiness after the load.
           {"0.00.015.019 I srv    load_model: loading model '/m/q.gguf'\n"
            "0.00.149.520 I srv    load_model: initializing, n_slots = 2, n_ctx_slot = 2048, kv_unified = 'false'\n",
            "載入權重"},
           {"0.00.015.019 I srv    load_model: loading model '/m/q.gguf'\n0.00.154.037 I srv  llama_server: model loaded\n"
            "0.00.154.046 I srv  llama_server: listening on http://127.0.0.1:8080\n",
            "即將就緒"}}) {
    // Each round replaces the log, so no marker from an earlier case can carry over.
    write_file(m.log_path(), log);
    EXPECT_EQ(m.load_progress(), (json{{"phase", phase}, {"percent", nullptr}}));
  }
}

// read_log_line splits the stamp and level letter from the text, and failure_line builds on such
// lines to pick the one that explains a failed start.
TEST(BackendFields, LogLinesOfBothBuilds) {
  const struct {
    const char* line;
    char level;
    const char* text;
  } lines[] = {
      {"0.00.024.350 E gguf_init_from_reader: failed to read header", 'E', "gguf_init_from_reader: failed to read header"},
      {"  12.03.001.999 W srv  llama_server: CORS is set to allow all origins\r", 'W',
       "srv  llama_server: CORS is set to allow all origins"},
      {"main: server is listening on http://127.0.0.1:8080", 0, "main: server is listening on http://127.0.0.1:8080"},
      {"error: invalid argument: auto", 0, "error: invalid argument: auto"},
      // Only the whole prefix counts: four groups of digits, one capital letter, blanks.
      {"0.00.024 E three groups", 0, "0.00.024 E three groups"},
      {"0.00.024.350 e lower case", 0, "0.00.024.350 e lower case"},
      {"0.00.024.350 EE two letters", 0, "0.00.024.350 EE two letters"},
      {"1.2.3.4 I", 0, "1.2.3.4 I"},
  };
  for (const auto& c : lines) {
    // Level 0 means that no prefix was recognised, and the text is then the entire line. A
    // carriage return at the end is dropped with the prefix.
    const LogLine got = read_log_line(c.line);
    EXPECT_EQ(got.level, c.level) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
  // A failed start of each build, as the real servers write it.
  const std::pair<const char*, const char*> tails[] = {
      {"0.00.015.019 I srv    load_model: loading model '/m/bad.gguf'\n"
       "0.00.024.350 E gguf_init_from_reader: this GGUF file is version 1802401130 but this software only supports up to version 3\n"
       "0.00.024.367 E gguf_init_from_reader: failed to read header\n"
       "0.00.024.535 I srv    operator(): operator(): cleaning up before exit...\n"
       "0.00.047.798 E srv  llama_server: exiting due to model loading error\n",
       "gguf_init_from_reader: this GGUF file is version 1802401130 but this software only supports up to version 3"},
      {"0.00.345.605 E llama_init_from_model: quantized V cache requires flash_attn to be enabled\n"
       "0.00.352.386 E srv  llama_server: exiting due to model loading error\n",
       "llama_init_from_model: quantized V cache requires flash_attn to be enabled"},
      // A warning that mentions an error is not the cause.
      {"0.00.012.283 W srv  llama_server: no error: key set\n0.00.030.000 I srv    operator(): cleaning up before exit...\n",
       "srv    operator(): cleaning up before exit..."},
      {"srv    init: using 8 threads for HTTP server\nerror: invalid argument: auto\n", "error: invalid argument: auto"},
      {"srv    init: using 8 threads for HTTP server\n\n  \n", "srv    init: using 8 threads for HTTP server"},
      {"", ""},
  };
  // The first error-level line wins, because later ones such as "exiting due to model loading
  // error" only report the consequence. With no error line the last line that is not blank is
  // used, without its stamp, and an empty tail gives an empty reason.
  for (const auto& [tail, reason] : tails) EXPECT_EQ(failure_line(tail), reason) << tail;
}

// A child ended by a signal reports the negative signal number, so -9 cannot be mistaken for an
// exit code, which is 0 or above.
TEST(BackendFields, ChildReportsItsEndingSignal) {
  core::ChildProcess child;
  core::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "kill -9 $$"};
  o.capture_stdout = false;
  child.start(o);
  // The exit status exists only once the child has been waited for, so the test stops here if that
  // fails.
  ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
  EXPECT_EQ(child.returncode(), -9);
  EXPECT_EQ(child.end_signal(), 9);
  core::ChildProcess plain;
  o.argv = {"/bin/sh", "-c", "exit 3"};
  plain.start(o);
  ASSERT_TRUE(plain.wait(std::chrono::seconds(10)));
  EXPECT_EQ(plain.returncode(), 3);
}

// An error may be given in Chinese only; en() then falls back to that text, so an English reader
// never gets a blank message.
TEST(BackendFields, EmptyEnglishShowsTheChinese) {
  const core::BiRuntimeError e("只有中文", "");
  EXPECT_EQ(e.en(), "只有中文");
}

}  // namespace
}  // namespace kb::backends
