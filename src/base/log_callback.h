#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ozmi {

// The channel through which every subsystem reports to the user. It may be called from any thread. Until the
// main window exists the messages wait in a queue; `attach` hands them over in arrival order and from then on
// each message goes straight to the window.
class LogCallback {
public:
    using Target = std::function<void(const std::string& message)>;

    void operator()(const std::string& message);

    // Sets the target and delivers the queued messages to it, under the same lock as the queue, so that no
    // message is lost and none sent later overtakes a queued one. Returns only once every delivery that other
    // threads began to the earlier target has ended, so that an empty target detaches the window for good and
    // the window may then be destroyed. A delivery may attach, but only from its own thread.
    void attach(Target target);

    std::size_t pending_count() const;

private:
    void _delivery_ended(std::thread::id thread);

    mutable std::mutex mutex_;
    std::condition_variable delivery_ended_;
    Target target_;
    std::deque<std::string> pending_;
    // One entry per delivery under way, by the thread that makes it; a thread appears more than once when a
    // target reports through the callback itself.
    std::vector<std::thread::id> delivering_;
};

} // namespace ozmi
