#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace ozmi {

struct ScreenSize {
    int width = 0;
    int height = 0;
};

// What the cache can say about the screen at one moment.
struct ScreenSizeAnswer {
    // False until the GUI thread has looked at the screen for the first time.
    bool known = false;
    // The size, when the screen has one; empty before the first look or when there is no screen.
    std::optional<ScreenSize> size;
};

// The primary screen's size, written by the GUI thread (the only thread the windowing system may be asked on) and
// read by whichever thread raises an event.
class ScreenSizeCache {
public:
    // Records the screen's current size, or that there is none; a size without area counts as none. Wakes every
    // thread waiting for the first answer.
    void publish(std::optional<ScreenSize> size);

    // The latest answer, without waiting.
    ScreenSizeAnswer answer() const;

    // The latest answer once the first one has been published, or the unknown answer after {limit}.
    ScreenSizeAnswer wait_for_answer(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable published_;
    ScreenSizeAnswer answer_;
};

} // namespace ozmi
