/*
 * Passes the latest screen size between threads under one mutex; readers take it at once or wait
 * for the first one.
 */
#include "analytics/screen_size_cache.h"

namespace ozmi {

void ScreenSizeCache::publish(std::optional<ScreenSize> size) {
    if (size && (size->width <= 0 || size->height <= 0))
        size.reset();
    {
        std::lock_guard lock(mutex_);
        answer_ = {true, size};
    }
    published_.notify_all();
}

ScreenSizeAnswer ScreenSizeCache::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

ScreenSizeAnswer ScreenSizeCache::wait_for_answer(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns at once when already published; after a time-out the answer still says unknown.
    published_.wait_for(lock, limit, [this] { return answer_.known; });
    return answer_;
}

} // namespace ozmi
