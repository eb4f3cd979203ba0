/*
 * Creates staging files with random names and exclusive creation, writes bytes through a running
 * SHA-256, and closes them into a Staged value that carries the path, the size and the hex digest.
 * The three stage_ helpers fill one staging file from memory, from a generated pattern or from a
 * file on disk. On failure each returns a 500 refusal. Any early return destroys the StagingFile
 * before finish() ran, so its partial file is removed.
 */
#include "testserver/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vesperon::testserver {

namespace fs = std::filesystem;

std::unique_ptr<StagingFile> StagingFile::create(const fs::path& dir, bool digest) {
  // There are up to 8 tries. A name clash fails with EEXIST and another name is drawn. Any other
  // error, such as a missing folder, ends at once with null and leaves errno for the caller's
  // message.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto path = dir / ("stage-" + random_text(20));
    // Mode 0600 keeps the file readable by its owner only; O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<StagingFile>(new StagingFile(path, fd, digest));
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  // handed_on_ is set only by a successful finish(); any other path deletes the file and ignores a
  // failed removal.
  if (!handed_on_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

bool StagingFile::write(const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  if (digest_on_) digest_.update(data, size);
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::write(fd_, data + done, size - done);
    // An interrupted write is retried. A short write goes on with the rest, and a zero or failed
    // write gives false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // size_ grows only after every byte of this call has been written.
  size_ += size;
  return true;
}

Outcome<Staged> StagingFile::finish() {
  if (fd_ < 0) return Refusal{500, "The staging file is closed"};
  const int rc = ::close(fd_);
  // fd_ is cleared before rc is checked, so the destructor never closes it twice and a second
  // finish() is refused.
  fd_ = -1;
  if (rc != 0) return Refusal{500, std::string("The received bytes could not be kept: ") + std::strerror(errno)};
  // Handing on happens only after a clean close. If close failed, the destructor still removes the
  // file.
  handed_on_ = true;
  return Staged{path_, size_, digest_on_ ? digest_.finish_hex() : std::string()};
}

namespace {

// errno is read at call time, so this must be called right after the failing call.
Refusal no_staging() { return Refusal{500, std::string("Cannot stage bytes: ") + std::strerror(errno)}; }

}  // namespace

Outcome<Staged> stage_bytes(const fs::path& dir, std::string_view bytes) {
  auto file = StagingFile::create(dir);
  if (!file) return no_staging();
  if (!file->write(bytes.data(), bytes.size())) return no_staging();
  return file->finish();
}

Outcome<Staged> stage_pattern(const fs::path& dir, std::uint64_t size, std::string_view seed) {
  auto file = StagingFile::create(dir);
  if (!file) return no_staging();
  // One 64 KiB block of digests, stamped with its number so that no two blocks are alike.
  std::string block;
  // Each seed-and-counter digest is appended until the block holds at least 64 KiB, and resize
  // cuts off any excess.
  for (std::uint64_t i = 0; block.size() < 65536; ++i) block += sha256_hex(std::string(seed) + ":" + std::to_string(i));
  block.resize(65536);
  // An empty size writes nothing and stages an empty file.
  for (std::uint64_t index = 0; file->size() < size; ++index) {
    const auto stamp = std::to_string(index) + ":";
    // Each block starts with its index. Stamps only grow longer as the index rises, so a longer
    // stamp always covers the shorter one before it, e.g. "9:" then "10:".
    block.replace(0, stamp.size(), stamp);
    // The last block is cut to what is left: for size 100000, the first write takes 65536 and the
    // second takes 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - file->size()));
    if (!file->write(block.data(), want)) return no_staging();
  }
  return file->finish();
}

Outcome<Staged> stage_copy(const fs::path& dir, const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return Refusal{500, "Cannot read " + source.string()};
  auto file = StagingFile::create(dir);
  if (!file) return no_staging();
  std::vector<char> buffer(65536);
  // The final partial read still counts through gcount. The failbit that end of file sets stops
  // the loop, and only bad() marks a real read error.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0 && !file->write(buffer.data(), static_cast<std::size_t>(got))) return no_staging();
  }
  if (in.bad()) return Refusal{500, "Cannot read " + source.string()};
  return file->finish();
}

void discard(const Staged& staged) {
  std::error_code ec;
  // A file that is already gone is not an error; the error code is ignored.
  fs::remove(staged.path, ec);
}

}  // namespace vesperon::testserver
