// Uploads in parts of kSmallPart bytes rather than 4 MiB, for the runs of this process and the
// tool runs it starts, for the life of the object. For tables of cuts between part requests:
// the cuts fall between the same requests, and each row moves kilobytes, not megabytes.
#pragma once

#include <cstdint>
#include <string>

#include "support/scoped_env.h"
#include "sync/transfers.h"

namespace vesperon::testing {

inline constexpr std::uint64_t kSmallPart = 64 * 1024;

class SmallParts {
 public:
  SmallParts() : tool_("VESPERON_TEST_PART_SIZE", std::to_string(kSmallPart)) {
    TEST_set_part_size(kSmallPart);
  }
  ~SmallParts() { TEST_set_part_size(std::nullopt); }
  SmallParts(const SmallParts&) = delete;
  SmallParts& operator=(const SmallParts&) = delete;

 private:
  ScopedEnv tool_;
};

}  // namespace vesperon::testing
