// What /proc tells of another process, for the benchmarks that watch a server.
#pragma once

#include <sys/types.h>

namespace kb::bench {

// User and system CPU seconds the process has used so far; 0 when it cannot be read.
double cpu_seconds(pid_t pid);

}  // namespace kb::bench
