/*
 * Answers a pending command at most once, through a sink. resolve passes true with a JSON value
 * and reject passes false with an error text. Both take the sink out of the shared State under its
 * mutex, so a second answer finds it empty and does nothing. A Resolver destroyed or overwritten
 * while unanswered rejects with a fixed text first.
 */
#include "quirn/platform/shell.hpp"

#include <mutex>

namespace quirn::shell {

struct Resolver::State {
    std::mutex mutex;
    Sink sink;  // empty once answered
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&& other) noexcept {
    if (this != &other) {
        // The pending sink is rejected before the other's state is taken. The moved-from resolver
        // is left with no state, so its destructor does nothing.
        if (state_ && !answered()) reject("Der Befehl wurde abgebrochen.");
        state_ = std::move(other.state_);
    }
    return *this;
}

Resolver::~Resolver() {
    if (state_ && !answered()) reject("Der Befehl wurde abgebrochen.");
}


void Resolver::resolve(std::string json_value) {
    if (!state_) return;
    Sink sink;
    {
        std::lock_guard lock(state_->mutex);
        // The sink is taken under the lock but called after the lock is released. Only one of
        // several concurrent answers gets it, and the sink can call answered() without deadlocking
        // on the non-recursive mutex.
        sink = std::move(state_->sink);
        state_->sink = nullptr;
    }
    if (sink) sink(true, std::move(json_value));
}

void Resolver::reject(std::string error_text) {
    if (!state_) return;
    Sink sink;
    {
        std::lock_guard lock(state_->mutex);
        sink = std::move(state_->sink);
        state_->sink = nullptr;
    }
    if (sink) sink(false, std::move(error_text));
}

bool Resolver::answered() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->sink;
}

}  // namespace quirn::shell
