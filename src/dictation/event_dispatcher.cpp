/*
 * Runs posted functions on one worker thread, in order. post queues under mutex_ and wakes run,
 * which takes one item and executes it with the lock released, so posting never waits for a
 * handler and a handler may itself post. shut_down sets closing_, which ends the loop and releases
 * anyone waiting for idleness.
 */
#include "dictation/event_dispatcher.h"

#include "base/logger.h"

namespace ozmi {

// thread_ is the last member declared, so the mutex, conditions and flags that run uses exist
// before it starts.
EventDispatcher::EventDispatcher() : thread_([this] { run(); }) {}

EventDispatcher::~EventDispatcher() {
    shut_down();
}

void EventDispatcher::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void EventDispatcher::shut_down() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    wake_.notify_one();
    idle_.notify_all();
    // A thread cannot join itself, so a call from within a work item only marks the end and leaves
    // the join to a later call.
    if (thread_.joinable() && !on_dispatcher_thread())
        thread_.join();
}

void EventDispatcher::wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return closing_ || (queue_.empty() && !busy_); });
}

void EventDispatcher::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (closing_) {
                busy_ = false;
                idle_.notify_all();
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop, so wait_until_idle cannot take an empty queue
            // for idleness while the item is still to run.
            busy_ = true;
        }
        try {
            work();
        } catch (...) {
            // An escaped error must not end the thread: the next event is handled normally.
            get_logger().log_exception(std::current_exception(), "speech event");
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
}

} // namespace ozmi
