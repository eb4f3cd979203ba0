// New local files going up: the last transfer pass of a sync run.
//
// New local files are taken in the scan's order. Each file's checks are made on the run's
// thread; its content is hashed on the upload pool's workers, with the file's state as read
// then, and a group of files is noted as sent (sent_content, in one commit) once all of its
// hashes are in, before the first of its uploads is queued: a run cut at any moment leaves the
// next one able to tell an upload of its own that landed. The next group is hashed and noted
// while the one before goes up, so the workers never wait for a commit. An upload sends only a
// file still in the state hashed. Each answer is recorded (record, seen row, its note dropped)
// on the run's thread as soon as it is in, those in together in one commit, whatever the order
// they come in: a slow first
// file never holds back the records of those answered after it. What the user sees (progress,
// status, error line, a renamed copy fetched) follows in the order the files were taken, so a
// run reads as one upload after another would.
//
// Uploads of one run need nothing of one another (every parent folder exists in the cloud
// already), but for the copy name a taken name falls back to: two files of one folder where
// one's name is the other's copy name never travel together. A file above the part size goes
// up on the run's thread once those before it are handled, its parts' progress being stored as
// it goes. A quit request stops the taking of files: uploads already sent are still recorded
// and handled; the other files wait for a later run (a note of one never sent only says what
// it would have sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/result.h"
#include "sync/run_context.h"
#include "sync/sent_notes.h"
#include "sync/state_db.h"

namespace vesperon {

// New files going up at once, and how many may be sent but not yet handled: twice the workers,
// so none waits while the run handles a reply. Four, as for downloads: eight were slower against
// the test service, whose few request handlers the extra connections (a fresh one per POST,
// the last kept idle by its client) held busy.
inline constexpr std::size_t kUploadWorkers = 4;

// What the run tells the uploads of new files beside its context.
struct NewFileRules {
  // Whether nothing goes up as new at `rel` in this run (a place held for an item the cloud
  // knows, a folder not made there, what the scan could not look into, or a place below one).
  std::function<bool(const std::string& rel)> kept_back;
  const UnsettledNewFiles& unsettled;
  // Copies fetched of new files the cloud stored under another name: present here, so they get
  // their seen rows with the rest.
  std::vector<SeenEntry>& created;
};

// Sends the new files among `run.scan.file_paths`; `left` counts down from `total` files of the
// run as they are taken. `stopped` says the taking stopped at a quit. A returned error (a
// database failure) ends the run; a single file's trouble is its error line.
Status new_local_files(RunContext& run, const NewFileRules& rules, std::uint32_t total,
                       std::uint32_t& left, bool& stopped);

}  // namespace vesperon
