// Which version of a document is current. A document's version is decided when an intake
// takes its bytes in: from then on an older version, wherever it is in the pipeline, must
// not stand for it in the wiki. Two places meet under one lock (version_mutex):
// - an intake lands a file (with the reset of the old entry) while holding it;
// - a build writes its pages while holding it (then the wiki folder's lock), and only
//   when the staging file it read is still there unchanged and no newer upload of its
//   source waits in inbox/. Otherwise it writes nothing and throws Superseded: the newer
//   version is converted and built next, and the attempt counts as no failure.
// Either the intake comes first (the build finds the newer version and stands down) or the
// build does (the intake finds the entry and resets it), so no answered version is lost.
//
// Lock order: intake_mutex, then version_mutex, then the wiki folder's lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "wiki/wiki_lock.h"

namespace kb::ingest {

namespace fs = std::filesystem;

// What tells one version of a file from the next: our writers replace files by rename, so
// a new version is a new inode (and usually a new time and size).
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identity_of(const fs::path& file);

std::mutex& version_mutex();

// The staging file a build read, taken before its text was read.
struct StagingVersion {
  fs::path staging;                     // empty: no version to keep (nothing is checked)
  std::optional<FileIdentity> identity;
  std::string source_name;              // the document's source file name
};
StagingVersion staging_version(const fs::path& staging_file, const std::string& source_name);
// Whether the version is still the document's current one (the caller holds version_mutex).
bool still_current(const StagingVersion& version);
// Whether an upload of the source newer than the staging file waits in inbox/: that
// staging text is superseded, and a build of it would be thrown away.
bool newer_upload_waits(const FileIdentity& staging, const std::string& source_name);

// A build whose document got a newer version while it ran; nothing was written.
class Superseded : public std::runtime_error {
 public:
  explicit Superseded(const std::string& source_name)
      : std::runtime_error("newer version of " + source_name + " arrived during the build") {}
};

// The locks of one build's page writes: version_mutex, then the wiki folder's lock. Throws
// Superseded (holding nothing) when the version read is no longer current.
class PageWrites {
 public:
  PageWrites(const fs::path& wiki, const StagingVersion& version);
  PageWrites(const PageWrites&) = delete;
  PageWrites& operator=(const PageWrites&) = delete;
  const wiki::WikiLock& held() const { return wiki_; }
  // The document's pages are written: what is left (index.md and log.md, made from the
  // pages) keeps only the wiki folder's lock, so an upload of the next version does not
  // wait for a large index to be written.
  void pages_written() {
    if (version_.owns_lock()) version_.unlock();
  }

 private:
  std::unique_lock<std::mutex> version_;
  wiki::WikiLock wiki_;
};

}  // namespace kb::ingest
