/*
 * Checks file_sha256 and ContentHasher against well-known SHA-256 vectors and against a separate
 * one-shot OpenSSL digest. Sizes sit one below, at and one above 64 KiB and 1 MiB, and a stream is
 * fed in uneven pieces. Further cases check refusals of anything but a regular file, each with its
 * errno text, that a FIFO does not wait for a writer, and the access error, run as an unprivileged
 * user.
 */
#include "sync/content_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "support/scratch_tree.h"
#include "support/unprivileged.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using testing::ScratchTree;

// Bytes that differ from one buffer to the next, so a dropped or repeated block shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // A xorshift generator from a fixed nonzero seed never reaches zero, so the bytes keep changing
  // and are the same on every run.
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// Independent of the code under test: one digest call over the whole input in memory.
std::string one_shot_sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // EVP_Digest returns 1 on success; the size comes back as 32 for SHA-256.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  char pair[3];
  for (unsigned i = 0; i < size; ++i) {
    // Two lowercase hex digits per byte, so 32 bytes give a 64-character string.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

TEST(ContentHash, KnownVectors) {
  struct Case {
    std::string content;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ScratchTree tree;
  for (const Case& c : cases) {
    // write_file truncates, so each case replaces the previous content.
    tree.write_file("file", c.content);
    const Result<std::string> hash = file_sha256(tree.path("file"));
    ASSERT_TRUE(hash.ok()) << hash.error();
    EXPECT_EQ(*hash, c.sha256) << c.content.size() << " bytes";
  }
}

TEST(ContentHash, SizesAroundEveryBufferBoundary) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  ScratchTree tree;
  // 3 MiB + 12345 crosses several 1 MiB marks and ends on an uneven tail.
  for (const std::size_t size : {std::size_t{1}, 64 * kKiB - 1, 64 * kKiB, 64 * kKiB + 1,
                                 kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 12345}) {
    const std::string content = patterned(size);
    tree.write_file("file", content);
    const Result<std::string> hash = file_sha256(tree.path("file"));
    ASSERT_TRUE(hash.ok()) << hash.error();
    EXPECT_EQ(*hash, one_shot_sha256(content)) << size << " bytes";
  }
}

TEST(ContentHash, StreamHashedInUnevenPiecesMatchesTheFile) {
  const std::string content = patterned(2 * 1024 * 1024 + 77);
  ScratchTree tree;
  tree.write_file("file", content);

  ContentHasher hasher;
  std::size_t at = 0;
  // Pieces of 1, 4, 13, 40, 121 bytes and so on (each three times the last plus one), the last cut
  // to what remains, so updates straddle any internal block edges.
  for (std::size_t piece = 1; at < content.size(); piece = piece * 3 + 1) {
    const std::size_t take = std::min(piece, content.size() - at);
    hasher.update(content.data() + at, take);
    at += take;
  }
  const Result<std::string> streamed = hasher.finish();
  const Result<std::string> from_file = file_sha256(tree.path("file"));
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(*streamed, *from_file);

  // A hasher can finish once; a second finish is an error, not the same digest.
  const Result<std::string> again = hasher.finish();
  EXPECT_FALSE(again.ok()) << "a finished hasher gave a second digest";
}

TEST(ContentHash, RefusesWhatIsNotARegularFile) {
  ScratchTree tree;
  tree.write_file("real.txt", "abc");
  tree.make_folder("folder");
  fs::create_symlink(tree.path("real.txt"), tree.path("link"));
  tree.make_socket("sock");
  struct Case {
    fs::path path;
    int errnum;
  };
  // Errors are compared as os_error_text of the errno, so the expected wording is the system's
  // own.
  const Case cases[] = {
      {tree.path("missing"), ENOENT},
      {tree.path("folder"), EISDIR},
      {tree.path("link"), ELOOP},           // links are not followed
      {tree.path("sock"), ENXIO},           // the system refuses to open a socket
      {"/dev/null", EOPNOTSUPP},            // a device never ends
  };
  for (const Case& c : cases) {
    const Result<std::string> hash = file_sha256(c.path);
    ASSERT_FALSE(hash.ok()) << c.path;
    EXPECT_EQ(hash.error(), os_error_text(c.errnum)) << c.path;
  }
}

TEST(ContentHash, FifoIsRefusedWithoutWaitingForAWriter) {
  ScratchTree tree;
  tree.make_fifo("pipe");
  // Starts as an error, so a work that never assigned it also fails the ok check.
  Result<std::string> hash = make_error("not run");
  const bool finished = testing::finishes_without_writer(
      tree.path("pipe"), std::chrono::seconds(10), [&] { hash = file_sha256(tree.path("pipe")); });
  EXPECT_TRUE(finished) << "hashing waited for a writer";
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error(), os_error_text(EOPNOTSUPP));
}

TEST(ContentHash, UnreadableFileGivesTheAccessError) {
  // Root reads files whatever their mode, so the root process returns here and the check runs in a
  // child as 65534.
  if (testing::rerun_unprivileged()) return;
  ScratchTree tree;
  tree.write_file("locked.txt", "abc");
  ASSERT_EQ(::chmod(tree.path("locked.txt").c_str(), 0), 0);
  const Result<std::string> hash = file_sha256(tree.path("locked.txt"));
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error(), os_error_text(EACCES));
}

}  // namespace
}  // namespace vesperon
