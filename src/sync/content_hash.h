// Content hashes: the SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, the form
// the state database, the hash cache and the download check compare byte for byte.
//
// file_sha256 hashes a regular file at a path, descriptor_sha256 one already open (an upload
// hashes the file it checked); ContentHasher hashes a stream as it passes
// (a download hashes the bytes it writes).
//
// Thread-safety: file_sha256 and descriptor_sha256 keep no state and may run on any thread. A ContentHasher belongs
// to one thread at a time.
//
// Errors: file-system failures read "<system message> (os error N)". Only regular files are
// read: a link fails with the system's "Too many levels of symbolic links" (links are not
// followed), a folder with "Is a directory", a FIFO or device with "Operation not supported"
// (a FIFO is refused at once, never waiting for a writer), a socket with the system's refusal
// to open it. A digest the crypto library cannot compute (out of memory) gives "The content
// hash could not be computed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

struct evp_md_ctx_st;

namespace vesperon {

// SHA-256 of the regular file at `path`, read once from start to end. Other programs may go
// on reading, writing or deleting the file meanwhile.
Result<std::string> file_sha256(const std::filesystem::path& path);

// SHA-256 of what the open regular file `fd` holds from its offset to its end, read once;
// `size`, the file's length, picks the buffer. The descriptor is left blocking.
Result<std::string> descriptor_sha256(int fd, std::uint64_t size);

#ifdef VESPERON_TEST_SEAMS
// Test seam: how many files file_sha256 has opened for reading in this process so far.
std::uint64_t TEST_files_hashed();
#endif

// Incremental SHA-256: update() with the bytes in order, then finish() once.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(ContentHasher&& other) noexcept;
  ContentHasher& operator=(ContentHasher&& other) noexcept;
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything added. Later calls, and updates after it, fail.
  Result<std::string> finish();

 private:
  evp_md_ctx_st* context_ = nullptr;
  bool failed_ = false;
};

}  // namespace vesperon
