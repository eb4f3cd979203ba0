// Scratch folders for file-system tests: a fresh folder under the temporary folder, helpers
// to fill it, and removal that copes with trees deeper than PATH_MAX and with folders whose
// permissions were taken away.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace vesperon::testing {

class ScratchTree {
 public:
  ScratchTree();
  ~ScratchTree();
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(const std::string& rel) const { return root_ / rel; }

  // Creates missing parent folders too.
  void write_file(const std::string& rel, const std::string& content = {}) const;
  void make_folder(const std::string& rel) const;
  void make_fifo(const std::string& rel) const;
  void make_socket(const std::string& rel) const;

 private:
  std::filesystem::path root_;
};

// Removes `path` and everything below it, at any depth; failures are ignored.
void remove_tree(const std::filesystem::path& path);

// Runs `work`; when it has not returned within `limit` (it hangs in opening the FIFO at
// `fifo`), opens the FIFO for writing so that the open returns, and reports false.
bool finishes_without_writer(const std::filesystem::path& fifo, std::chrono::milliseconds limit,
                             const std::function<void()>& work);

}  // namespace vesperon::testing
