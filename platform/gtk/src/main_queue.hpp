// Carries closures from any thread to the thread that runs a GLib main context.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace quirn::shell {

class MainQueue {
public:
    // `context` nullptr: the default main context (the GTK main loop's).
    explicit MainQueue(GMainContext* context = nullptr);
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Queues `fn`; closures run in posting order, on the context's thread, never inside post() itself.
    // Returns false (and drops `fn`) once the queue is closed.
    bool post(std::function<void()> fn);

    // On the context's thread: drops what is still queued (the closures are destroyed here) and refuses
    // later posts.
    void close();

private:
    static gboolean dispatch(gpointer data);

    GMainContext* context_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    GSource* source_ = nullptr;
    bool closed_ = false;
};

}  // namespace quirn::shell
