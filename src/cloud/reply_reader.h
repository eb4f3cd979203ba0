// Strict one-pass readers of the service's JSON replies.
//
// Each read_X(body) takes a whole reply body and gives the record or a reading failure whose
// text names the fault (callers drop it and use their own sentence). Rules: one JSON value per
// body with only blanks, tabs, CR and LF around it; no byte-order mark; exact keys; unknown keys
// skipped (they must still be well-formed); a repeated known key fails; nulls only where a field
// is optional; integers only, no fraction or exponent, within the field's range; records may
// come in array form. A failure anywhere fails the whole reply: nothing partial comes back.
// Stateless and thread-safe.
#pragma once

#include <string_view>

#include "cloud/records.h"
#include "cloud/result.h"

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
