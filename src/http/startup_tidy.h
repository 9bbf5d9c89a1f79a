// Tidying at start-up: each unit registers what removes the files an earlier run left
// half-made in its folders (a save cut off by a crash). They run once as the workers start
// (start_workers, server.cpp), after the stale temporaries are removed and before any loop
// runs; a failure is printed and the others still run.
//
// Thread-safety: register before start_workers runs (at unit registration).
#pragma once

#include <functional>
#include <vector>

namespace kb::http {

std::vector<std::function<void()>>& startup_tidy();

}  // namespace kb::http
