/*
 * Builds a pending session request from relay data, bounding the supporter's display strings
 * before they are kept.
 */
#include "quirn/state/state.hpp"

#include "quirn/base/text.hpp"

#include <utility>

namespace quirn::state {

PendingSessionRequest PendingSessionRequest::from_relay(std::string request_id, std::string_view supporter_name,
                                                        std::string_view supporter_email) {
    // The request id is moved in untouched; only the name and email pass through truncate_chars,
    // each against its own limit.
    return PendingSessionRequest{std::move(request_id), text::truncate_chars(supporter_name, kMaxSupporterNameChars),
                                 text::truncate_chars(supporter_email, kMaxSupporterEmailChars)};
}

}  // namespace quirn::state
