// The e-mail address of a sign-in as it is sent and compared with the stored profile: Unicode
// White_Space removed at both ends, then the full default lower-case mapping (ICU, root locale:
// "İ" becomes "i̇", a capital sigma that ends a word becomes "ς").
//
// Thread-safe, pure. Text that is not valid UTF-8 gives none: it cannot be what the user typed
// (the page only sends JSON strings), and no guess at it is sent to the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesperon {

std::optional<std::string> prepare_email(std::string_view email);

}  // namespace vesperon
