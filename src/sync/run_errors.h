// The error lines of one sync run, and whether the run went offline.
//
// Every pass of a run reports a single item's failure here: the line goes to the status error
// list ("<where>: <message>", which keeps only the first lines) and the failure's kind is noted.
// `where` is the item's relative path where the pass knows it (so "Photos/a.jpg" and "Work/a.jpg"
// can be told apart), else its name.
// The run counts as offline when any failure was of kind not_connected, whether or not its line
// was kept; the text of a line (which may hold any file name) is never read back. Once
// QUIT_REQUESTED is set no more lines are written: the run is being cut short. One object per
// run, used on the sync worker only.
#pragma once

#include <string>

#include "platform/result.h"

namespace vesperon {

class RunErrors {
 public:
  void line(const std::string& where, const Error& error);
  // A failure that gets no line of its own.
  void note(const Error& error);
  bool offline() const { return offline_; }

 private:
  bool offline_ = false;
};

// A local name fit for a status line: control characters become U+FFFD. (The scan lists only
// valid UTF-8 names.)
std::string shown_local_name(const std::string& name);

}  // namespace vesperon
