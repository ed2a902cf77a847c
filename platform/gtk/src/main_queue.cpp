/*
 * Hands closures from any thread to the thread that runs a GLib context. post() appends under the
 * mutex and attaches an idle source only when none is pending. dispatch() swaps out the whole
 * batch and runs it outside the lock. close() empties the queue and destroys the pending source.
 * source_ is non-null exactly while one source is attached and has not run, so each batch costs
 * one wake-up.
 */
#include "main_queue.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

namespace quirn::shell {

MainQueue::MainQueue(GMainContext* context) : context_(context) {}

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
    if (!source_) {
        source_ = g_idle_source_new();
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_set_callback(source_, &MainQueue::dispatch, this, nullptr);
        g_source_attach(source_, context_);  // wakes the context
    }
    return true;
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    GSource* source = nullptr;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The dropped closures are destroyed when `dropped` leaves scope, after the lock is
        // released, so a closure destructor that calls post() gets false instead of deadlocking on
        // mutex_.
        dropped.swap(queue_);
        source = std::exchange(source_, nullptr);
    }
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

gboolean MainQueue::dispatch(gpointer data) {
    auto* self = static_cast<MainQueue*>(data);
    std::deque<std::function<void()>> batch;
    GSource* source = nullptr;
    {
        std::lock_guard lock(self->mutex_);
        // A post made by a running closure finds source_ null and attaches a new source, so it
        // runs on a later iteration, never inside this loop.
        batch.swap(self->queue_);
        source = std::exchange(self->source_, nullptr);
    }
    if (source) g_source_unref(source);  // the running source goes away by the return value below
    for (auto& fn : batch) {
        try {
            fn();
        } catch (const std::exception& e) {
            spdlog::error("shell task failed err={}", e.what());
        } catch (...) {
            spdlog::error("shell task failed");
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace quirn::shell
