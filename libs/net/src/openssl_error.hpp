// The text of OpenSSL's latest error, for the library's error messages.
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace quirn::openssl_error {

// Takes the oldest error off the thread's OpenSSL error queue and clears the rest; `when_none` when it is empty.
inline std::string take(std::string_view when_none) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(when_none);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace quirn::openssl_error
