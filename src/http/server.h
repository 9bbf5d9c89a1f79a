// The server unit: the program's start-up and the hooks a desktop shell uses.
//
// Loading (load_server_unit) reads the command line, reloads the settings, fixes the
// process-wide values (port, bind address, workspace folders, switches), creates the
// workspace folders, attaches the frame's own routes and runs the accounts bootstrap. The
// standalone entry (run_main) then prints the banner, seeds the configuration files,
// creates the server (a port in use ends start-up here, before any worker), starts the
// workers and serves until the process ends.
//
// Subsystems above this one take part through hooks that the program's main registers
// before run_main: handlers in the route table (service().routes()), the request gate and
// read access (service().set_gate / set_access), and the start-up hooks below (accounts
// bootstrap, seeding steps, worker loops). A hook left empty is skipped.
//
// Thread-safety: everything here is called on the main thread before serving; afterwards
// the values and hooks are only read. start_workers runs its loops once per process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "http/gate.h"
#include "http/listener.h"
#include "http/route_table.h"

namespace kb::http {

namespace fs = std::filesystem;

// The command line: positional arguments are those not beginning with "-"; the first
// that is not all digits is the workspaces root, the first all digits the port. "--help"
// and "-h" ask for the usage text; any other argument beginning with "-" than the two
// switches is refused, and so is a second positional argument that is not all digits (a
// mistyped port beside the folder): the first refused one is kept, never taken for a
// folder. Later ports are ignored.
struct CommandLine {
  std::optional<std::string> workspaces_root;
  std::optional<std::string> port;
  bool no_auto_convert = false;
  bool no_ingest = false;
  bool help = false;
  std::optional<std::string> refused;
};
CommandLine parse_command_line(const std::vector<std::string>& args);

// Values fixed when the unit loads.
struct ServerValues {
  int port = 8000;
  std::string host = "0.0.0.0";  // KB_BIND_HOST
  std::string model_tag;
  fs::path base, inbox, staging, sources, wiki, failed;
  fs::path enrich_queue;  // base/enrich_queue
  fs::path pause_flag;    // base/.pause
  fs::path resource_dir;  // the folder of the shipped files, beside the executable
  fs::path html_file;
  bool auto_convert = true;
  bool ingest = true;
  int auto_convert_poll = 3;  // seconds between inbox scans
  int ingest_poll = 30;       // seconds
  int max_retry = 3;          // failed builds before a staging file moves to failed/
};

// The seeding steps of start-up, in their fixed order; each prints its own line. A store
// that reports having created its file returns true; a migration returns its count.
struct SeedHooks {
  std::function<bool()> doc_types_ensure_seed;
  std::function<bool()> org_ensure_seed;
  std::function<int()> doc_types_migrate_guidance;
  std::function<int()> org_migrate_builtins;
};

// The worker loops; each runs forever on a detached thread of its own.
struct WorkerLoops {
  // Started whatever the flags, once the settings and the workspace of the command line are
  // in place (it starts a thread of its own and returns).
  std::function<void()> warm_up;
  std::function<void()> auto_convert_loop;
  std::function<void()> ingest_loop;
  std::function<void()> enrich_loop;
  std::function<void()> pytorch_idle_loop;
};

struct StartupHooks {
  // Run once when the program stops (SIGTERM, SIGINT, or a desktop shell calling
  // run_stop_hooks): the backend managers end the model servers they started here.
  std::vector<std::function<void()>> stopping;
  // The accounts bootstrap; it handles its own failures, and whatever it throws ends
  // start-up (the server never runs without its gate).
  std::function<void()> accounts_bootstrap;
  SeedHooks seed;
  WorkerLoops workers;
};

// The process-wide service: the route table, the gate and read access, and the dispatch
// of every request of every server created from it.
class Service {
 public:
  Service();
  RouteTable& routes() { return routes_; }
  const RouteTable& routes() const { return routes_; }
  void set_gate(std::shared_ptr<RequestGate> gate);
  void set_access(std::shared_ptr<ReadAccess> access);
  std::shared_ptr<RequestGate> gate() const { return gate_; }
  std::shared_ptr<ReadAccess> access() const { return access_; }

  // Handles one GET or POST: the cross-origin check, the gate, the dispatch.
  void handle(Connection& connection, Request request);
  // A callback for HttpServer that keeps this service alive.
  static RequestCallback callback(std::shared_ptr<Service> service);

 private:
  RouteTable routes_;
  std::shared_ptr<RequestGate> gate_;
  std::shared_ptr<ReadAccess> access_;
};

Service& service();
std::shared_ptr<Service> service_ptr();
StartupHooks& startup_hooks();

// Steps of loading, in order; throws what ends start-up (an invalid setting, a failed
// accounts bootstrap). Call once.
// The resource folder defaults to the executable's folder.
const ServerValues& load_server_unit(const std::vector<std::string>& args,
                                     const std::optional<fs::path>& resource_dir = std::nullopt);
// The loaded values (the defaults before load_server_unit).
const ServerValues& server_values();

// "KB 一體化伺服器啟動於 http://127.0.0.1:<PORT>（監看 <BASE>，MODEL_TAG=<MODEL_TAG>）".
std::string banner_line();
// Runs the seeding steps, printing their lines; never throws.
void seed_config();
// A server bound to (host or HOST, PORT) with the service's dispatch, listening but not
// serving; prints the open-bind warning when due. Throws BindError.
std::unique_ptr<HttpServer> create_server(const std::optional<std::string>& host = std::nullopt);
// Prints the worker announcements and starts the registered loops allowed by the
// switches; later calls do nothing.
void start_workers();

// Runs the stopping hooks once (later calls do nothing); a failing hook is reported and
// the others still run. A desktop shell calls it when it exits.
void run_stop_hooks();
// From now on SIGTERM and SIGINT run the stopping hooks and end the process (status 0).
void end_children_on_signal();

// The usage text of the standalone entry.
std::string usage_text();

// The standalone entry: load, banner, seeding, create_server, start_workers, serve.
// "--help" or "-h" prints the usage text and returns 0; an unknown option returns 2 with a
// message and the usage text. Returns the exit status when start-up fails; does not
// return otherwise.
int run_main(int argc, char** argv);

}  // namespace kb::http
