#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ozmi {

// One thread that runs posted work one item at a time, in the order it was posted. The speech client posts
// from its I/O thread and returns at once, so a handler that types for seconds never stalls the audio.
class EventDispatcher {
public:
    EventDispatcher();
    // Lets the item in progress finish, drops the rest and joins the thread.
    ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // Queues {work}; does nothing once the dispatcher is shutting down.
    void post(std::function<void()> work);

    // Returns once everything posted before the call has run. Must not be called on the dispatcher's thread.
    void wait_until_idle();

    // Stops taking work and joins the thread; the destructor does the same.
    void shut_down();

    // Whether the caller is the dispatcher's thread.
    bool on_dispatcher_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::condition_variable idle_;
    bool busy_ = false;
    bool closing_ = false;
    std::thread thread_;
};

} // namespace ozmi
