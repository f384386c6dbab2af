#include "shell/log_callback.h"

namespace ozmi {

void LogCallback::operator()(const std::string& message) {
    std::unique_lock lock(mutex_);
    if (!target_) {
        pending_.push_back(message);
        return;
    }
    // Delivered outside the lock: the target may itself report through this callback.
    const Target target = target_;
    lock.unlock();
    target(message);
}

void LogCallback::attach(Target target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
    while (target_ && !pending_.empty()) {
        target_(pending_.front());
        pending_.pop_front();
    }
}

std::size_t LogCallback::pending_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

} // namespace ozmi
