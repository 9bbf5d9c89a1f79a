#include "http/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/connection.h"
#include "http/desktop.h"
#include "http/frontend.h"
#include "http/handler.h"
#include "http/startup_tidy.h"
#include "settings/config.h"

namespace kb::http {

namespace {

ServerValues g_values;  // fixed by load_server_unit on the main thread, then read-only
std::once_flag g_workers_once;

// One console line, flushed at once so a supervising process sees it immediately.
using core::say;

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const std::string& arg : args) {
    if (arg == "--no-auto-convert") cl.no_auto_convert = true;
    else if (arg == "--no-ingest") cl.no_ingest = true;
    else if (arg == "--help" || arg == "-h") cl.help = true;
    // Any other option is a mistake, never a folder name.
    else if (arg.starts_with("-") && !cl.refused) cl.refused = arg;
    if (arg.starts_with("-")) continue;
    if (core::is_ascii_digits(arg)) {
      if (!cl.port) cl.port = arg;
    } else if (!cl.workspaces_root) {
      cl.workspaces_root = arg;
    } else if (!cl.refused) {
      // A second name beside the folder is a mistyped port ("80O0"), never to be ignored
      // while the server quietly takes the default port.
      cl.refused = arg;
    }
  }
  return cl;
}

// ---- Service.

Service::Service() : gate_(std::make_shared<OpenGate>()), access_(std::make_shared<AdminOnlyAccess>()) {
  register_desktop_routes(routes_);
}

void Service::set_gate(std::shared_ptr<RequestGate> gate) { gate_ = gate ? std::move(gate) : std::make_shared<OpenGate>(); }

void Service::set_access(std::shared_ptr<ReadAccess> access) {
  access_ = access ? std::move(access) : std::make_shared<AdminOnlyAccess>();
}

void Service::handle(Connection& connection, Request request) {
  Handler h(std::move(request), connection, gate_, access_);
  try {
    // A page of a foreign name rebound to this address acts as any local client: with
    // sign-in off it would be the administrator, during setup it would create one.
    if ((!gate_->enabled() || gate_->needs_setup()) && !allowed_host(h.header("Host"))) {
      h._send_error(403, "拒絕未列入允許清單的主機名稱", "Host name not allowed");
      return;
    }
    if (h.method() == "POST") {
      const auto origin = h.header_opt("Origin");
      if (origin && !same_origin(*origin, h.header("Host"))) {
        h._send_error(403, "拒絕跨來源的請求", "Cross-origin request refused");
        return;
      }
    }
    if (gate_->intercept(h, h.method())) return;
    const RouteEntry* route = routes_.find(h.method(), h.path());
    if (!route || !route->handler) {
      send_unknown_endpoint(h);
      return;
    }
    h.set_route(route);
    route->handler(h);
  } catch (const HttpError& e) {
    // An answer already begun (a stream) is cut off instead.
    if (!h.answered()) h._send(e.status(), e.body(), "application/json", e.extra());
  } catch (const std::exception& e) {
    // A failure no route answered gets 500 with its text (paths hidden) rather than a
    // closed connection; the connection thread still prints its trace.
    if (!h.answered()) h._send_error(500, e);
    throw;
  }
}

RequestCallback Service::callback(std::shared_ptr<Service> service) {
  return [service](Connection& connection, Request request) { service->handle(connection, std::move(request)); };
}

std::shared_ptr<Service> service_ptr() {
  static const std::shared_ptr<Service> instance = std::make_shared<Service>();
  return instance;
}

Service& service() { return *service_ptr(); }

StartupHooks& startup_hooks() {
  static StartupHooks hooks;
  return hooks;
}

std::vector<std::function<void()>>& startup_tidy() {
  static std::vector<std::function<void()>> tidy;
  return tidy;
}

// ---- Loading.

const ServerValues& load_server_unit(const std::vector<std::string>& args,
                                     const std::optional<fs::path>& resource_dir) {
  // Loading the settings also sets KMP_DUPLICATE_LIB_OK.
  settings::current();

  const CommandLine cl = parse_command_line(args);
  if (cl.workspaces_root && !cl.workspaces_root->empty()) {
    ::setenv("KB_WORKSPACES_ROOT", cl.workspaces_root->c_str(), 1);
    settings::reload();
  }

  ServerValues v;
  if (cl.port) {
    // A number too long for any port is kept out of range, so create_server refuses it.
    const size_t first = std::min(cl.port->find_first_not_of('0'), cl.port->size());
    const std::string digits = cl.port->substr(first);
    v.port = digits.empty() ? 0 : digits.size() > 9 ? std::numeric_limits<int>::max() : std::stoi(digits);
  }
  v.host = settings::env_text("KB_BIND_HOST", "0.0.0.0");

  const auto s = settings::current();
  v.model_tag = s->model_tag;
  const settings::WorkspacePaths paths = settings::ensure_workspace();
  v.base = paths.base;
  v.inbox = paths.inbox;
  v.staging = paths.staging;
  v.sources = paths.sources;
  v.wiki = paths.wiki;
  v.failed = paths.failed;
  v.enrich_queue = v.base / "enrich_queue";
  v.pause_flag = v.base / ".pause";

  v.resource_dir = resource_dir ? *resource_dir : core::executable_dir();
  v.html_file = choose_html_file(v.resource_dir);

  v.auto_convert = !cl.no_auto_convert;
  v.ingest = !cl.no_ingest;

  for (const fs::path& p : {v.inbox, v.staging, v.sources, v.wiki, v.failed, v.enrich_queue})
    fs::create_directories(p);
  // The configuration folder holds secrets (keys, accounts).
  core::create_private_dir(s->config_dir);

  g_values = v;
  register_frontend_routes(service().routes(), g_values.resource_dir, g_values.html_file);

  if (startup_hooks().accounts_bootstrap) {
    startup_hooks().accounts_bootstrap();
  } else if (settings::env_text("KB_AUTH", "1") != "0") {
    // A program without the accounts subsystem must not serve as if sign-in were on.
    throw std::runtime_error("登入已開啟(KB_AUTH 不是 0),但這個程式沒有帳號模組;沒有登入的用途請設定 KB_AUTH=0");
  }
  return g_values;
}

const ServerValues& server_values() { return g_values; }

std::string banner_line() {
  return "KB 一體化伺服器啟動於 http://127.0.0.1:" + std::to_string(g_values.port) + "（監看 " +
         g_values.base.string() + "，MODEL_TAG=" + g_values.model_tag + "）";
}

namespace {

void seed_store(const std::function<bool()>& ensure_seed, const std::string& file, const std::string& label) {
  if (!ensure_seed) return;
  try {
    if (ensure_seed()) say("  [config] 建立 " + file + "(" + label + ",可在後台調整)");
  } catch (const std::exception& e) {
    say("  [config] " + file + " 建不起來:" + core::console_text(e));
  }
}

}  // namespace

void seed_config() {
  const SeedHooks& seed = startup_hooks().seed;
  seed_store(seed.doc_types_ensure_seed, "doc_types.json", "文件類型");
  seed_store(seed.org_ensure_seed, "org.json", "部門與職稱");
  if (seed.doc_types_migrate_guidance) {
    try {
      const int n = seed.doc_types_migrate_guidance();
      if (n > 0) say("  [config] doc_types.json 補上 " + std::to_string(n) + " 種類型的額外抽取指示");
    } catch (const std::exception& e) {
      say(std::string("  [config] 補額外抽取指示失敗:") + core::console_text(e));
    }
  }
  if (seed.org_migrate_builtins) {
    try {
      const int n = seed.org_migrate_builtins();
      if (n > 0) say("  [config] org.json 補上 " + std::to_string(n) + " 個內建部門/職稱(現在可以停用了)");
    } catch (const std::exception& e) {
      say(std::string("  [config] 補內建部門/職稱失敗:") + core::console_text(e));
    }
  }
}

std::unique_ptr<HttpServer> create_server(const std::optional<std::string>& host) {
  const std::string bind_host = host ? *host : g_values.host;
  ConnectionLimits limits;
  limits.head_timeout_ms = static_cast<int>(std::clamp<int64_t>(settings::env_int("KB_HEAD_TIMEOUT_SEC", 30), 1, 3600)) * 1000;
  limits.max_connections = static_cast<int>(std::clamp<int64_t>(settings::env_int("KB_MAX_CONNECTIONS", 0), 0, 65536));
  limits.body_pace.idle_ms = static_cast<int>(std::clamp<int64_t>(settings::env_int("KB_BODY_IDLE_SEC", 20), 1, 3600)) * 1000;
  limits.body_pace.min_rate = static_cast<uint64_t>(std::clamp<int64_t>(settings::env_int("KB_BODY_MIN_RATE", 1024), 1, int64_t{1} << 30));
  auto server = std::make_unique<HttpServer>(bind_host, g_values.port, Service::callback(service_ptr()), limits);
  const std::string warning = open_bind_warning(bind_host, server->port(), service().gate()->enabled());
  if (!warning.empty()) say(warning);
  return server;
}

namespace {

void run_loop(const std::function<void()>& loop) {
  if (!loop) return;
  std::thread([loop] {
    try {
      loop();
    } catch (const std::exception& e) {
      std::cerr << "worker loop ended: " << e.what() << std::endl;
    }
  }).detach();
}

// What the build loop needs, naming the URL the settings give its backend.
std::string build_backend_need() {
  const auto s = settings::current();
  if (s->llm_build_backend == "cloud") return "需雲端 API " + s->cloud_api_base_url + " 可連線";
  if (s->llm_build_backend == "pytorch") return "需 pytorch 在 " + s->pytorch_llm_url + " 監聽";
  return "需 llama.cpp 在 " + s->llm_server_url + " 監聽";
}

int g_signal_pipe[2] = {-1, -1};  // written by the signal handler, read by the stopper

void on_stop_signal(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

void run_stop_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& hook : startup_hooks().stopping) {
      if (!hook) continue;
      try {
        hook();
      } catch (const std::exception& e) {
        std::cerr << "stop hook failed: " << e.what() << std::endl;
      }
    }
  });
}

void end_children_on_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      unsigned char sig = 0;
      while (::read(g_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
      }
      say("  [stop] 收到 " + std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + ",結束本系統啟動的模型伺服器");
      run_stop_hooks();
      std::_Exit(0);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

void start_workers() {
  std::call_once(g_workers_once, [] {
    const WorkerLoops& w = startup_hooks().workers;
    // The caches first, on threads of their own: they read pages and their own saved files,
    // never a temporary name, and their first looks at large folders are what the first
    // chat after a start waits for.
    if (w.warm_up) w.warm_up();
    // What an earlier run left half-written when it ended mid-write, before any loop can
    // take a name for work of its own.
    size_t stale = core::remove_stale_temps(g_values.base);
    const fs::path config = settings::current()->config_dir;
    if (!config.empty() && !core::is_inside(g_values.base, config)) stale += core::remove_stale_temps(config);
    if (stale > 0) say("  [清理] 移除 " + std::to_string(stale) + " 個上次中斷時留下的暫存檔");
    for (const auto& tidy : startup_tidy()) {
      try {
        if (tidy) tidy();
      } catch (const std::exception& e) {
        say("  [清理] " + core::console_text(e));
      }
    }
    if (g_values.auto_convert) {
      say("→ 自動轉檔：匯入 inbox 的檔（UI 上傳或直接丟檔）每 " + std::to_string(g_values.auto_convert_poll) +
          " 秒轉成 staging markdown");
      run_loop(w.auto_convert_loop);
    }
    if (g_values.ingest) {
      say("→ LLM 整理：staging 的 markdown 會整理進 " + g_values.wiki.filename().string() +
          "/（" + build_backend_need() + "）");
      run_loop(w.ingest_loop);
      say("→ 加深知識庫：條目匯入的新來源(檔案/網址)會由 LLM 併進該條目");
      run_loop(w.enrich_loop);
      run_loop(w.pytorch_idle_loop);
    }
    if (!g_values.auto_convert && !g_values.ingest) say("→ 純 UI 模式（自動轉檔與 LLM 整理皆關閉）");
  });
}

std::string usage_text() {
  return "usage: kb-server [WORKSPACES_ROOT] [PORT] [--no-auto-convert] [--no-ingest]\n"
         "\n"
         "Serves the knowledge base (the web page and its API) on PORT, on every address\n"
         "unless KB_BIND_HOST says otherwise.\n"
         "\n"
         "  WORKSPACES_ROOT     the folder of the workspaces (default: KB_WORKSPACES_ROOT)\n"
         "  PORT                the port to serve on, digits only (default 8000)\n"
         "  --no-auto-convert   do not convert the documents that arrive in the inbox\n"
         "  --no-ingest         do not build the wiki (no LLM work in the background)\n"
         "  -h, --help          print this text and exit\n";
}

int run_main(int argc, char** argv) {
  std::unique_ptr<HttpServer> server;
  {
    const CommandLine cl = parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (cl.help) {
      std::cout << usage_text() << std::flush;
      return 0;
    }
    if (cl.refused) {
      std::cerr << "kb-server: " << (cl.refused->starts_with("-") ? "unknown option " : "unexpected argument ")
                << *cl.refused << " (not a folder path or a port)\n\n"
                << usage_text() << std::flush;
      return 2;
    }
  }
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    raise_open_file_limit();
    load_server_unit(args);
    say(banner_line());
    seed_config();
    server = create_server();
  } catch (const std::exception& e) {
    std::cerr << "啟動失敗:" << e.what() << std::endl;
    return 1;
  }
  end_children_on_signal();
  start_workers();
  server->serve_forever();
  return 0;
}

}  // namespace kb::http
