// The two worker loops of the pipeline. The convert loop turns every inbox file into
// staging markdown and keeps the upload in sources/; a conversion stops at its next page
// once its file leaves the inbox or is replaced (convert/cancel.h), writing nothing and
// filing nothing under failed/. The build loop takes one staging
// file at a time that the current wiki folder does not hold yet and runs the
// orchestrator on it, counting failed attempts beside the file and moving a file that
// failed MAX_RETRY times to failed/.
//
// Each loop runs forever on a detached thread of its own (started by the server's
// start_workers). Their pauses wait on one condition variable: the build loop's idle
// pause also ends as soon as the convert loop produced new staging markdown or the pause
// switch changed, so new work starts without waiting out the period. Tests shorten the
// periods through LoopPeriods and stop a loop through its stop flag.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace kb::ingest {

namespace fs = std::filesystem;

struct LoopPeriods {
  double convert_poll = 3.0;   // after each pass over the inbox
  double ingest_poll = 30.0;   // when paused, idle or the backend is down
  double after_build = 1.0;    // after every build attempt
};

inline constexpr int MAX_RETRY = 3;

// Saves the embedded images of a converted source into sources/images/<stem>/ (the
// image unit registers it; none: nothing is extracted).
using ImageExtractFn = std::function<void(const fs::path& source_file, const fs::path& images_dir)>;
void set_image_extractor(ImageExtractFn fn);

// Wakes the build loop's pause (new staging markdown, the pause switch).
void wake_build_loop();
// Ends the convert loop's wait for its next look at the inbox (files just taken in).
void wake_convert_loop();
// Also calls the listener at every wake-up of the build loop (the enrichment loop's pause
// ends on the same events). Register before the loops start.
void on_build_loop_wake(std::function<void()> listener);

// One pass over the inbox; returns the number of files handled.
int convert_pass();
// One build attempt of the first candidate; false when there was nothing to do (paused,
// no candidate, backend down). `waiting` tells which.
bool ingest_pass(std::string* waiting = nullptr);

// Forever (until stop is set).
void auto_convert_loop(const LoopPeriods& periods = {}, const std::atomic<bool>* stop = nullptr);
void ingest_loop(const LoopPeriods& periods = {}, const std::atomic<bool>* stop = nullptr);

// The retry count of a staging file plus one, written back; returns it, or 0 when the
// count cannot be written (a full disk): the build then stops retrying that staging file
// for the rest of the process's run instead of calling the model again at once.
int _bump_retry(const fs::path& staging_file);
// Moves the file (and its .retry) into failed/ with its error text.
void _move_to_failed(const fs::path& file, const std::string& error);

}  // namespace kb::ingest
