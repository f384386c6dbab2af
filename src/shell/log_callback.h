#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace ozmi {

// The channel through which every subsystem reports to the user. It may be called from any thread. Until the
// main window exists the messages wait in a queue; `attach` hands them over in arrival order and from then on
// each message goes straight to the window.
class LogCallback {
public:
    using Target = std::function<void(const std::string& message)>;

    void operator()(const std::string& message);

    // Sets the target and delivers the queued messages to it, under the same lock as the queue, so that no
    // message is lost and none sent later overtakes a queued one.
    void attach(Target target);

    std::size_t pending_count() const;

private:
    mutable std::mutex mutex_;
    Target target_;
    std::deque<std::string> pending_;
};

} // namespace ozmi
