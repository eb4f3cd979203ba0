// The body of `cloud_thumb`: the service's picture of one cloud file as a data URL.
//
// A picture that cannot be had is no error: the answer is then the empty text, on which the
// page shows its plain glyph. Only a request that cannot be sent or received fails, with "Not
// connected. Wait some minutes.". Nothing is cached or retried; every call asks the service.
//
// Runs on a command thread of its own lane and blocks it for the request (40 s at most), and
// for room in the thumbnail budget (reply_budget.h); keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "thumbs/reply_budget.h"

namespace vesperon {

// The largest picture kept; a longer body is dropped as it arrives, never held whole.
inline constexpr std::size_t kCloudThumbLimit = 1'500'000;

// An id that may go to the service: 4 to 40 bytes, each an ASCII letter, digit or "_".
bool is_thumbnail_id(std::string_view id);

// "" without a request for an id that is_thumbnail_id refuses or without a stored device
// token. Otherwise asks the service (GET action=thumb&id=..&make=1): "" for a status outside
// 2xx, a Content-Type that is absent, empty, holds a byte other than visible ASCII, blank or
// tab, or does not begin with "image/" (any letter case), an empty body or one above
// kCloudThumbLimit, or bytes that are no picture picture_type_of_bytes knows; else "data:",
// the media type the bytes show, ";base64," and the Base64 of the body as received. The data
// URL is taken from `lease` first ("" when the budget has no room for it).
Result<std::string> cloud_thumb_body(const std::string& id, ThumbBudget::Lease& lease);

}  // namespace vesperon
