/*
 * Joins an Error's message chain from its last entry to its first, separated by ": ", and throws
 * an Error as ErrorException.
 */
#include "quirn/base/error.hpp"

namespace quirn {

std::string Error::full() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) { throw ErrorException(e); }

}  // namespace quirn
