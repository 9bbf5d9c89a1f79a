// The record of a running server child, kept beside its log, so that the next start of
// the program can end a child that outlived an earlier run (a crash, SIGKILL) instead of
// finding "a server somebody else started" on its port.
//
// A process is named by its pid together with its start time (clock ticks after boot, from
// /proc) and the boot it belongs to, so a pid that was reused is never taken for ours. A
// record counts as a leftover only when its child is still that process and the program
// that started it (recorded the same way) is gone: a second program running from the same
// folder keeps its child. The functions keep no state; the file is written whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace kb::backends {

namespace fs = std::filesystem;

// The start time of a running process (field 22 of /proc/<pid>/stat); nothing when there is
// no such process or it has ended (a zombie).
std::optional<uint64_t> process_start_time(int pid);

// This machine's boot id, "" where the system does not tell.
std::string boot_id();

// {pid, start, owner_pid, owner_start, boot}: the child `pid`, started by this process.
json child_record_of(int pid);

// Writes the record of a child just started; failures are swallowed (only the clean-up at
// the next start is lost).
void record_child(const fs::path& file, int pid);
// Removes the record (the child was ended or has exited).
void forget_child(const fs::path& file);

// Whether `record` names a leftover: the child is still the same process, on this boot,
// and its owner is no longer running.
bool is_leftover(const json& record);

// Ends the child of the record in `file` when it is a leftover (SIGTERM to its process
// group, SIGKILL after `wait`), removes a record that names no living child of ours, and
// answers the pid it ended. A record whose owner still runs is left alone.
std::optional<int> end_leftover(const fs::path& file, std::chrono::milliseconds wait);

}  // namespace kb::backends
