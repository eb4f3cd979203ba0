// A large file of incompressible bytes for the benchmarks, written 1 MiB at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vesperon::bench {

// False when the file cannot be made or written.
inline bool write_test_file(const std::filesystem::path& path, std::size_t mib) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::uint64_t> block(1024 * 1024 / sizeof(std::uint64_t));
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::uint64_t& word : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    word = state;
  }
  bool ok = true;
  for (std::size_t i = 0; i < mib && ok; ++i) {
    block[0] = i;  // no two blocks alike
    const auto size = static_cast<ssize_t>(block.size() * sizeof(std::uint64_t));
    ok = ::write(fd, block.data(), static_cast<std::size_t>(size)) == size;
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace vesperon::bench
