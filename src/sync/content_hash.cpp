/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL's EVP interface. file_sha256 opens a
 * path and checks that it is a regular file; descriptor_sha256 makes the descriptor blocking and
 * picks a buffer by size; hash_descriptor reads to the end into a ContentHasher; and finish turns
 * the digest into hex. ContentHasher keeps any failure in failed_, so later calls skip work and
 * finish reports it.
 */
#include "sync/content_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/os_error.h"

namespace vesperon {

namespace {

#ifdef VESPERON_TEST_SEAMS
std::atomic<std::uint64_t> FILES_HASHED{0};
#endif

constexpr std::string_view kDigestFailed = "The content hash could not be computed";
// Large reads keep the system-call count per byte low; small files never need more than the
// stack buffer.
constexpr std::size_t kLargeBufferSize = 1024 * 1024;
constexpr std::size_t kSmallBufferSize = 64 * 1024;

std::string to_lower_hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte, high nibble first: byte 0xA5 gives "a5", so a 32-byte SHA-256 digest
  // gives 64 characters.
  std::string text(std::size_t{size} * 2, '\0');
  for (unsigned i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until read returns 0 and retries a read cut short by a signal; any other read error ends
// the hash with the system's message.
Result<std::string> hash_descriptor(int fd, char* buffer, std::size_t buffer_size) {
  ContentHasher hasher;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, buffer_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (got == 0) break;
    hasher.update(buffer, static_cast<std::size_t>(got));
  }
  return hasher.finish();
}

}  // namespace

#ifdef VESPERON_TEST_SEAMS
std::uint64_t TEST_files_hashed() { return FILES_HASHED.load(); }
#endif

Result<std::string> file_sha256(const std::filesystem::path& path) {
  // Non-blocking so that opening a FIFO does not wait for a writer; refused just below.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return make_error(os_error_text(errno));
#ifdef VESPERON_TEST_SEAMS
  // Counted once the open succeeds, so a file that the fstat checks below refuse still counts.
  FILES_HASHED.fetch_add(1);
#endif
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return make_error(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return make_error(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return make_error(os_error_text(EOPNOTSUPP));
  // The fstat size only picks the buffer: reading still goes on until read reports the end, so the
  // bytes hashed need not match that size.
  return descriptor_sha256(file.get(), static_cast<std::uint64_t>(info.st_size));
}

Result<std::string> descriptor_sha256(int fd, std::uint64_t size) {
  // Regular files ignore O_NONBLOCK on local file systems; network and user-space ones might not.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    return make_error(os_error_text(errno));
  }
  // Below 64 KiB the file fits the stack buffer; larger files get a 1 MiB heap buffer and a
  // sequential-read hint.
  if (size < kSmallBufferSize) {
    std::array<char, kSmallBufferSize> buffer;
    return hash_descriptor(fd, buffer.data(), buffer.size());
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<char[]> buffer(new char[kLargeBufferSize]);
  return hash_descriptor(fd, buffer.get(), kLargeBufferSize);
}

ContentHasher::ContentHasher() : context_(EVP_MD_CTX_new()) {
  // A failure to allocate or initialise is kept in failed_ rather than reported here: update then
  // does nothing, and finish returns kDigestFailed.
  failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
}

ContentHasher::~ContentHasher() { EVP_MD_CTX_free(context_); }

ContentHasher::ContentHasher(ContentHasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      failed_(std::exchange(other.failed_, true)) {}

ContentHasher& ContentHasher::operator=(ContentHasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
    failed_ = std::exchange(other.failed_, true);
  }
  return *this;
}

void ContentHasher::update(const void* data, std::size_t size) {
  if (failed_ || size == 0) return;
  if (EVP_DigestUpdate(context_, data, size) != 1) failed_ = true;
}

Result<std::string> ContentHasher::finish() {
  if (failed_) return make_error(std::string(kDigestFailed));
  failed_ = true;  // the context is spent either way
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(context_, digest, &size) != 1) {
    return make_error(std::string(kDigestFailed));
  }
  return to_lower_hex(digest, size);
}

}  // namespace vesperon
