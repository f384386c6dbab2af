#include "base/log_callback.h"

#include <algorithm>

namespace ozmi {

void LogCallback::operator()(const std::string& message) {
    std::unique_lock lock(mutex_);
    if (!target_) {
        pending_.push_back(message);
        return;
    }
    // Delivered outside the lock: the target may itself report through this callback.
    const Target target = target_;
    const std::thread::id self = std::this_thread::get_id();
    delivering_.push_back(self);
    lock.unlock();
    try {
        target(message);
    } catch (...) {
        _delivery_ended(self);
        throw;
    }
    _delivery_ended(self);
}

void LogCallback::_delivery_ended(std::thread::id thread) {
    {
        std::lock_guard lock(mutex_);
        delivering_.erase(std::find(delivering_.begin(), delivering_.end(), thread));
    }
    delivery_ended_.notify_all();
}

void LogCallback::attach(Target target) {
    std::unique_lock lock(mutex_);
    target_ = std::move(target);
    // A delivery this thread is itself making cannot end while it waits here.
    const std::thread::id self = std::this_thread::get_id();
    delivery_ended_.wait(lock, [&] {
        return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id id) { return id == self; });
    });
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
