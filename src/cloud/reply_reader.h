// Strict one-pass readers of the service's JSON replies.
//
// Each read_X(body) takes a whole reply body and gives the record or a reading failure whose
// text names the fault (callers drop it and use their own sentence). Rules: one JSON value per
// body with only blanks, tabs, CR and LF around it; no byte-order mark; exact keys; unknown keys
// skipped (they must still be well-formed); a repeated known key fails; nulls only where a field
// is optional; integers only, no fraction or exponent, within the field's range; records may
// come in array form. A failure anywhere fails the whole reply: nothing partial comes back.
// The read_X functions are stateless and thread-safe; TreeBodyStream says its own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

// Whole replies of the API.
Result<TreeBody> read_tree_body(std::string_view body);
Result<LoginBody> read_login_body(std::string_view body);
Result<NodeWrap> read_node_wrap(std::string_view body);
Result<PeekBody> read_peek_body(std::string_view body);
Result<PartReply> read_part_reply(std::string_view body);
Result<ReleaseBody> read_release_body(std::string_view body);
Result<GroupReply> read_group_reply(std::string_view body);
Result<LinkBody> read_link_body(std::string_view body);
Result<TrashBody> read_trash_body(std::string_view body);

// Reads a tree listing while it arrives, so that memory follows the records read, not the
// bytes of the reply: feed() each piece of the body in order, then finish(). The rules and the
// outcome are read_tree_body's, however the body is cut into pieces (only the text of a failure
// may differ when a body breaks more than one rule). The reading runs on a thread of its own,
// started by the first piece and ended by finish() or the destructor; it holds one piece at a
// time, and feed() waits while the piece before is still unread. One object reads one body and
// is used from one thread.
class TreeBodyStream {
 public:
  struct State;

  TreeBodyStream();
  ~TreeBodyStream();  // a reading not finished is abandoned
  TreeBodyStream(const TreeBodyStream&) = delete;
  TreeBodyStream& operator=(const TreeBodyStream&) = delete;

  // Before the first piece: each node of the listing goes to `each_node` as soon as it is read,
  // on the reading thread, instead of into the record's list (which stays empty). What it was
  // handed counts only once finish() succeeds.
  void hand_nodes(std::function<void(RemoteNode&&)> each_node);
  // Takes the next piece (copied). False once the reading has failed: the rest is not wanted.
  bool feed(std::string_view piece);
  // The body is complete: the record, or the reading failure. Called once.
  Result<TreeBody> finish();

 private:
  void end_input();

  std::unique_ptr<State> state_;
  std::thread reader_;
};

// Nested records, read as a whole body of their own; for tests and fuzzing.
Result<RemoteNode> read_remote_node(std::string_view body);
Result<ShareNotice> read_share_notice(std::string_view body);
Result<UserBody> read_user_body(std::string_view body);
Result<AccountDevice> read_account_device(std::string_view body);
Result<SpaceInfo> read_space_info(std::string_view body);
Result<WorkGroup> read_work_group(std::string_view body);
Result<GroupMember> read_group_member(std::string_view body);
Result<GroupFolder> read_group_folder(std::string_view body);
Result<TrashedFile> read_trashed_file(std::string_view body);

}  // namespace vesperon
