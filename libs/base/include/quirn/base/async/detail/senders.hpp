// The senders of a queue count themselves in its shared state: a copy adds itself, and the last one to go closes
// the queue. The state has a std::mutex `mutex`, a count `senders` (1 for the sender the queue was made with) and
// close(bool drop); a queue closed by its senders keeps what is queued for the receiver (close(false)).
#pragma once

#include <memory>
#include <mutex>

namespace quirn::async::detail {

// A copy of a sender of `s` (nothing when `s` is empty).
template <class State>
void add_sender(const std::shared_ptr<State>& s) {
    if (!s) return;
    std::lock_guard lock(s->mutex);
    ++s->senders;
}

// A sender of `s` goes and `s` is emptied; the last one closes the queue.
template <class State>
void release_sender(std::shared_ptr<State>& s) {
    if (!s) return;
    bool last = false;
    {
        std::lock_guard lock(s->mutex);
        last = --s->senders == 0;
    }
    if (last) s->close(false);
    s.reset();
}

}  // namespace quirn::async::detail
