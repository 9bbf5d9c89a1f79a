#include "ingest/version.h"

#include <sys/stat.h>

#include "core/paths.h"
#include "settings/config.h"

namespace kb::ingest {

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::mutex& version_mutex() {
  static std::mutex m;
  return m;
}

StagingVersion staging_version(const fs::path& staging_file, const std::string& source_name) {
  return StagingVersion{staging_file, identity_of(staging_file), source_name};
}

bool still_current(const StagingVersion& version) {
  if (version.staging.empty()) return true;
  if (!version.identity || identity_of(version.staging) != version.identity) return false;
  return !newer_upload_waits(*version.identity, version.source_name);
}

bool newer_upload_waits(const FileIdentity& staging, const std::string& source_name) {
  const std::string name = core::last_component_or_empty(source_name);
  if (name.empty()) return false;
  // An upload newer than the staging text waits in the inbox. One that is older is the
  // upload this text was converted from, in the moment before the convert loop removes it.
  const auto waiting = identity_of(settings::paths_for().inbox / name);
  return waiting && waiting->mtime_ns > staging.mtime_ns;
}

namespace {

std::unique_lock<std::mutex> lock_current(const StagingVersion& version) {
  std::unique_lock<std::mutex> lock(version_mutex());
  if (!still_current(version)) throw Superseded(version.source_name);
  return lock;
}

}  // namespace

PageWrites::PageWrites(const fs::path& wiki, const StagingVersion& version)
    : version_(lock_current(version)), wiki_(wiki) {}

}  // namespace kb::ingest
