/*
 * Runs a scripted model server as a process: it records its start, prints timed log lines, may
 * exit or ignore SIGTERM on cue, and answers HTTP from rules. run_local_backend blocks the signal
 * first, then starts one detached thread for SIGTERM and one for the log and exit, and serves on
 * the calling thread. Log, exit and readiness times all count from the same starting moment. The
 * caller prepares the run beforehand, using pick_entry to find the behaviour for its model.
 */
#include "local_backend.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "fake_server.h"
#include "llm_replies.h"

extern char** environ;

namespace kb::fake {

namespace {

std::mutex record_mutex;  // guards appends to the record file

// Does nothing when the script names no record file. The file is opened anew for each line and
// closed again, so a line is written out before a following _exit, which flushes no streams.
void append_record(const json& script, const json& line) {
  const std::string path = core::get_string(script, "record");
  if (path.empty()) return;
  std::lock_guard lock(record_mutex);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << core::dump_compact(line) << "\n";
}

// Names only; the values are left out of the record.
json environment_names() {
  json names = json::array();
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    names.push_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

// A missing key, a value of the wrong type or a non-object all give the fallback, so scripts
// cannot make it throw that way.
int64_t number_or(const json& obj, const char* key, int64_t fallback) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return fallback;
  return obj[key].get<int64_t>();
}

}  // namespace

// An exact key beats "*", and no match gives an empty object. That result is itself a valid table,
// so lookups can be nested, as for a model and then its quantization.
json pick_entry(const json& table, const std::string& key) {
  if (!table.is_object()) return json::object();
  if (table.contains(key)) return table[key];
  if (table.contains("*")) return table["*"];
  return json::object();
}

int run_local_backend(const LocalBackendRun& run) {
  // SIGTERM is taken by one thread with sigwait, so the record can be written safely.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Must come before any thread is started, since threads inherit the mask. A thread with SIGTERM
  // unblocked could take it and end the process before it is recorded.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  // A write to a client that has gone then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  const json& b = run.behaviour;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  std::error_code ec;
  append_record(run.script, json{{"event", "start"},
                                 {"argv", run.argv},
                                 {"cwd", std::filesystem::current_path(ec).string()},
                                 {"pid", static_cast<int64_t>(getpid())},
                                 {"env", environment_names()}});
  watch_parent(run.parent);

  const int64_t on_term_ms = number_or(b, "on_term_ms", 0);
  std::thread([&run, on_term_ms, term] {
    for (;;) {
      int sig = 0;
      if (sigwait(&term, &sig) != 0) continue;
      append_record(run.script, json{{"event", "signal"}, {"signal", "TERM"}, {"pid", static_cast<int64_t>(getpid())}});
      // Negative means the signal is recorded and ignored, zero exits at once, and a positive
      // value waits that many milliseconds first.
      if (on_term_ms < 0) continue;
      sleep_ms(on_term_ms);
      std::cout.flush();
      // Leaves without running static destructors, which other threads may still depend on; hence
      // the flush before it.
      _exit(0);
    }
  }).detach();

  // The log lines and the scripted exit, in time order on one thread.
  std::thread([b, started] {
    // Times are absolute from the start, not gaps: entries at 100 and 300 print 200 ms apart, and
    // one whose time has passed prints at once.
    auto wait_until = [started](int64_t ms) { std::this_thread::sleep_until(started + std::chrono::milliseconds(ms)); };
    if (b.contains("log") && b["log"].is_array()) {
      for (const auto& entry : b["log"]) {
        if (!entry.is_array() || entry.size() < 2) continue;
        wait_until(entry[0].get<int64_t>());
        std::cout << entry[1].get<std::string>() << std::endl;
      }
    }
    if (b.contains("exit") && b["exit"].is_object()) {
      const json& e = b["exit"];
      // Reached only after the whole log is printed, so an exit at 100 behind a line at 500
      // happens at about 500.
      wait_until(number_or(e, "ms", 0));
      std::cout.flush();
      if (core::get_string(e, "signal") == "KILL") ::kill(getpid(), SIGKILL);
      _exit(static_cast<int>(number_or(e, "code", 0)));
    }
  }).detach();

  // The port is never opened, yet the process stays alive, and its log, scripted exit and SIGTERM
  // handling go on.
  if (b.contains("listen") && b["listen"].is_boolean() && !b["listen"].get<bool>()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  int server = -1, bound = 0;
  try {
    server = listen_on(run.host, run.port, bound);
  } catch (const std::exception& e) {
    std::cerr << run.name << ": " << e.what() << std::endl;
    return 1;
  }
  const int64_t ready_ms = number_or(b, "ready_ms", 0);
  const json health = b.contains("health") ? b["health"] : json{{"status", "ok"}};
  // Held by shared pointers so that copies of the handler below use the same rules and log.
  auto rules = std::make_shared<RuleSet>(run.script.value("rules", json::array()));
  auto requests = std::make_shared<RequestLog>();
  return serve_forever(server, run.name, [=](int fd, const Request& req) {
    const std::string path = req.path();
    // Answered before recording, so reading the log does not add to it.
    if (path == "/__fake/requests") {
      send_json(fd, 200, requests->all());
      return;
    }
    requests->record(req);
    if (path == "/health") {
      // A negative ready_ms never becomes ready: /health keeps answering 503.
      if (ready_ms >= 0 && elapsed_ms() >= ready_ms) {
        send_json(fd, 200, health);
      } else {
        send_json(fd, 503, {{"error", {{"code", 503}, {"message", "Loading model"}, {"type", "unavailable_error"}}}});
      }
      return;
    }
    if (path == "/props" && run.context) {
      send_json(fd, 200, run.context->props());
      return;
    }
    answer_from_rules(fd, req, *rules, run.context.get());
  });
}

}  // namespace kb::fake
