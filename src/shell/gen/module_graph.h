// The page's modules as a graph of imports, and the first loop in it. Every import of the page
// points down, as the program's own layers do: a loop means two modules that cannot load one
// without the other being half made, which the page meets as names used before they exist.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace vesperon::page_modules {

// Each module with the modules it imports.
using Imports = std::map<std::string, std::vector<std::string>>;

// The first loop of imports, in module name order, written as the modules along it with the
// first one again at its end ("a.js", "b.js", "a.js"); a module that imports itself gives
// ("a.js", "a.js"). Empty when the imports form no loop. An import of a module that is not in
// `imports` leads nowhere further.
inline std::vector<std::string> import_loop(const Imports& imports) {
  enum class Mark { open, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::vector<std::string> loop;
  auto visit = [&](auto&& self, const std::string& module) -> bool {
    const auto mark = marks.find(module);
    if (mark != marks.end()) {
      if (mark->second == Mark::done) return false;
      loop.assign(std::find(path.begin(), path.end(), module), path.end());
      loop.push_back(module);
      return true;
    }
    marks[module] = Mark::open;
    path.push_back(module);
    const auto found = imports.find(module);
    if (found != imports.end()) {
      for (const auto& wanted : found->second) {
        if (self(self, wanted)) return true;
      }
    }
    path.pop_back();
    marks[module] = Mark::done;
    return false;
  };
  for (const auto& [module, wanted] : imports) {
    if (visit(visit, module)) return loop;
  }
  return {};
}

}  // namespace vesperon::page_modules
