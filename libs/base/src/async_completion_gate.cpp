#include "quirn/base/async/detail/completion_gate.hpp"

#include <boost/asio/detail/strand_executor_service.hpp>

#include <vector>

namespace quirn::async::detail {

namespace {

// Holds a context's gate and closes it when the context ends (shutdown), or at the latest when the service goes.
class GateService : public asio::execution_context::service {
public:
    using key_type = GateService;
    static asio::execution_context::id id;

    explicit GateService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), gate_(std::make_shared<CompletionGate>()) {
        // A context ends its services newest first. The strands' service must outlive the gate's close: a pass
        // posts to a strand, and a strand already ended would destroy the completion, and the coroutine in it, on
        // the passing thread. Made here, before this service is added, it ends after it.
        (void)asio::use_service<asio::detail::strand_executor_service>(ctx);
    }
    ~GateService() override { gate_->close(); }

    const std::shared_ptr<CompletionGate>& gate() const { return gate_; }

private:
    void shutdown() override { gate_->close(); }

    std::shared_ptr<CompletionGate> gate_;
};

asio::execution_context::id GateService::id;

}  // namespace

std::atomic<CompletionGate::AfterPost> CompletionGate::after_post_hook_{nullptr};

CompletionGate::CompletionGate() {
    head_.prev_ = &head_;
    head_.next_ = &head_;
}

std::shared_ptr<CompletionGate> CompletionGate::of(asio::execution_context& ctx) {
    // The last gate this thread used, so that a wait does not look up the context's services each time. A context's
    // gate closes before the context is gone, so an open gate cached for this address is this context's.
    thread_local asio::execution_context* cached_context = nullptr;
    thread_local std::shared_ptr<CompletionGate> cached_gate;
    if (cached_context == &ctx && cached_gate && !cached_gate->closed()) return cached_gate;
    auto gate = asio::use_service<GateService>(ctx).gate();
    cached_context = &ctx;
    cached_gate = gate;
    return gate;
}

bool CompletionGate::enlist(GateEntry& e) {
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    e.prev_ = head_.prev_;
    e.next_ = &head_;
    head_.prev_->next_ = &e;
    head_.prev_ = &e;
    return true;
}

void CompletionGate::unlink(GateEntry& e) {
    e.prev_->next_ = e.next_;
    e.next_->prev_ = e.prev_;
    e.prev_ = nullptr;
    e.next_ = nullptr;
}

CompletionGate::Pass CompletionGate::take(GateEntry& e) {
    std::lock_guard lock(mutex_);
    if (!linked(e)) return Pass();
    unlink(e);
    ++passes_;
    return Pass(this);
}

CompletionGate::Pass CompletionGate::pass() {
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return Pass();
    ++passes_;
    return Pass(this);
}

void CompletionGate::leave() {
    std::lock_guard lock(mutex_);
    if (--passes_ == 0 && end_waits_) ended_passes_.notify_all();
}

bool CompletionGate::end_waits() const {
    std::lock_guard lock(mutex_);
    return end_waits_;
}

void CompletionGate::close() {
    std::vector<std::unique_ptr<TakenBack>> taken;
    {
        std::unique_lock lock(mutex_);
        if (closed_.load(std::memory_order_relaxed)) return;
        closed_.store(true, std::memory_order_release);
        while (head_.next_ != &head_) {
            GateEntry& e = *head_.next_;
            unlink(e);
            taken.push_back(e.take_back());
        }
        // A pass only posts, so this wait is as short as a post, unless a blocking-pool job holds one: then it lasts
        // until the job returns (a job never waits for its caller's context).
        end_waits_ = passes_ > 0;
        ended_passes_.wait(lock, [this] { return passes_ == 0; });
        end_waits_ = false;
    }
    // Destroying a coroutine's handler hands the coroutine to its executor to be destroyed; the context's services
    // still stand here.
    taken.clear();
}

void CompletionGate::set_after_post_for_tests(AfterPost hook) {
    after_post_hook_.store(hook, std::memory_order_release);
}

}  // namespace quirn::async::detail
