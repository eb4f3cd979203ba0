// Fuzzes every reply reader. The first byte picks the reader, the rest is the reply body.
//
// Beyond "no crash, no sanitizer report", it checks what the readers promise: a failure always
// carries a sentence, a body with a byte-order mark or a NUL byte never reads, a record that
// reads came from an object or array, and reading the same body twice gives the same answer.
// A tree body is also read as a stream, cut into pieces of a size taken from the first byte,
// and must give the whole reading's outcome and record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cloud/reply_reader.h"

namespace {

using vesperon::Result;

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// The first byte that is not JSON white space.
char first_value_char(std::string_view body) {
  const std::size_t at = body.find_first_not_of(" \t\r\n");
  return at == std::string_view::npos ? '\0' : body[at];
}

template <class R>
void check(Result<R> (*read)(std::string_view), std::string_view body) {
  const Result<R> first = read(body);
  const Result<R> again = read(body);
  require(first.ok() == again.ok(), "the same body read twice gave different outcomes");
  if (!first.ok()) {
    require(!first.error().empty(), "a failure without a message");
    require(first.error() == again.error(), "the same body failed with different messages");
    return;
  }
  require(first.value() == again.value(), "the same body read twice gave different records");
  require(body.find('\0') == std::string_view::npos, "a body with a NUL byte was read");
  require(!body.starts_with("\xEF\xBB\xBF"), "a body with a byte-order mark was read");
  const char c = first_value_char(body);
  require(c == '{' || c == '[', "a record was read from something other than an object or array");
}

void check_stream(std::string_view body, std::size_t piece) {
  const Result<vesperon::TreeBody> whole = vesperon::read_tree_body(body);
  vesperon::TreeBodyStream stream;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!stream.feed(body.substr(at, piece))) break;
  }
  const Result<vesperon::TreeBody> streamed = stream.finish();
  require(streamed.ok() == whole.ok(), "the streamed reading disagreed with the whole one");
  if (whole.ok()) require(streamed.value() == whole.value(), "the streamed record differs");
  if (!streamed.ok()) require(!streamed.error().empty(), "a streamed failure without a message");
}

using Check = void (*)(std::string_view);

template <auto Read>
void check_with(std::string_view body) {
  check(Read, body);
}

constexpr Check kReaders[] = {
    &check_with<&vesperon::read_tree_body>,     &check_with<&vesperon::read_login_body>,
    &check_with<&vesperon::read_node_wrap>,     &check_with<&vesperon::read_peek_body>,
    &check_with<&vesperon::read_part_reply>,    &check_with<&vesperon::read_release_body>,
    &check_with<&vesperon::read_group_reply>,   &check_with<&vesperon::read_link_body>,
    &check_with<&vesperon::read_trash_body>,    &check_with<&vesperon::read_remote_node>,
    &check_with<&vesperon::read_share_notice>,  &check_with<&vesperon::read_user_body>,
    &check_with<&vesperon::read_account_device>, &check_with<&vesperon::read_space_info>,
    &check_with<&vesperon::read_work_group>,    &check_with<&vesperon::read_group_member>,
    &check_with<&vesperon::read_group_folder>,  &check_with<&vesperon::read_trashed_file>,
};
constexpr std::size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pick = data[0] % kReaderCount;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  kReaders[pick](body);
  if (pick == 0) check_stream(body, 1 + data[0] / kReaderCount * 5);
  return 0;
}
