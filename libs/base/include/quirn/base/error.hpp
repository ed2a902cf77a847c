// Errors of the system: a message plus a chain of context messages.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirn {

class Error {
public:
    // Only for containers that need it (boost::system::result::error() on a value).
    Error() { chain_.emplace_back("no error"); }
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // A new error whose outermost message is `message` and whose cause is `cause`.
    static Error with_cause(std::string message, Error cause) {
        cause.chain_.push_back(std::move(message));
        return cause;
    }

    // Adds an outer context message.
    Error& context(std::string message) & {
        chain_.push_back(std::move(message));
        return *this;
    }
    Error&& context(std::string message) && {
        chain_.push_back(std::move(message));
        return std::move(*this);
    }

    // What the page and the session log show.
    const std::string& outermost() const { return chain_.back(); }
    // The innermost cause.
    const std::string& root() const { return chain_.front(); }
    // Outermost first.
    std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
    std::size_t depth() const { return chain_.size(); }
    // "outer: inner: root", for diagnostics.
    std::string full() const;

    friend bool operator==(const Error& a, const Error& b) { return a.chain_ == b.chain_; }

private:
    std::vector<std::string> chain_;  // root first
};

// Thrown only by Result<T>::value() on an error; never crosses a module boundary.
class ErrorException : public std::runtime_error {
public:
    explicit ErrorException(Error e) : std::runtime_error(e.full()), error_(std::move(e)) {}
    const Error& error() const { return error_; }

private:
    Error error_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// Adds `message` as outer context to a failed result.
template <class T>
Result<T> context(Result<T>&& r, std::string message) {
    if (!r) return std::move(r).error().context(std::move(message));
    return std::move(r);
}

inline Result<void> ok() { return {}; }

}  // namespace quirn

#define QUIRN_CONCAT_INNER(a, b) a##b
#define QUIRN_CONCAT(a, b) QUIRN_CONCAT_INNER(a, b)

// QUIRN_TRY(auto v, expr): returns the error of `expr` from the enclosing function, else binds its value.
#define QUIRN_TRY(decl, expr)                                            \
    auto QUIRN_CONCAT(quirn_try_, __LINE__) = (expr);                    \
    if (!QUIRN_CONCAT(quirn_try_, __LINE__))                             \
        return std::move(QUIRN_CONCAT(quirn_try_, __LINE__)).error();    \
    decl = std::move(*QUIRN_CONCAT(quirn_try_, __LINE__))

// QUIRN_CHECK(expr) for Result<void>.
#define QUIRN_CHECK(expr)                                                \
    do {                                                                 \
        auto quirn_check_r = (expr);                                     \
        if (!quirn_check_r) return std::move(quirn_check_r).error();     \
    } while (0)
