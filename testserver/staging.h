// Staging files: bytes the test service receives or makes, written to "tmp/" in the data folder
// and digested on the way, before the store takes them as a file's content.
//
// A StagingFile removes its file unless finish() handed it on; ownership then passes with the
// Staged value to the store (which renames it into place or removes it). One thread per object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "testserver/digest.h"
#include "testserver/outcome.h"
#include "testserver/store.h"

namespace vesperon::testserver {

class StagingFile {
 public:
  // Without `digest` the staged value carries an empty sha256 (parts of an upload are digested
  // once whole).
  static std::unique_ptr<StagingFile> create(const std::filesystem::path& dir, bool digest = true);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  bool write(const char* data, std::size_t size);
  std::uint64_t size() const { return size_; }
  // Closes the file; the caller owns it from now on.
  Outcome<Staged> finish();

 private:
  StagingFile(std::filesystem::path path, int fd, bool digest) : path_(std::move(path)), fd_(fd), digest_on_(digest) {}
  std::filesystem::path path_;
  int fd_;
  bool digest_on_;
  std::uint64_t size_ = 0;
  Sha256 digest_;
  bool handed_on_ = false;
};

Outcome<Staged> stage_bytes(const std::filesystem::path& dir, std::string_view bytes);
// `size` bytes of a repeating pattern that depends on `seed`, so big files need not travel as JSON.
Outcome<Staged> stage_pattern(const std::filesystem::path& dir, std::uint64_t size, std::string_view seed);
Outcome<Staged> stage_copy(const std::filesystem::path& dir, const std::filesystem::path& source);

// Removes a staged file that nobody took.
void discard(const Staged& staged);

}  // namespace vesperon::testserver
