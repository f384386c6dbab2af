/*
 * Checks a callback that holds messages back until a target is attached, then hands over the held
 * ones first and later ones directly. Attaching an empty function detaches the target, and
 * messages are held again from then on. The tests cover order within one thread and across
 * several, a detach that has to wait for a delivery on another thread, and a target that calls
 * back into the callback during its own delivery.
 */
#include "base/log_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace ozmi {
namespace {

TEST(LogCallback, QueuedMessagesArriveFirstAndInOrder) {
    LogCallback callback;
    callback("one");
    callback("two");
    EXPECT_EQ(callback.pending_count(), 2u);

    std::vector<std::string> shown;
    // The two waiting messages are delivered during this call, before "three" is reported, which
    // the expected order relies on.
    callback.attach([&](const std::string& message) { shown.push_back(message); });
    callback("three");

    EXPECT_EQ(shown, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(callback.pending_count(), 0u);
}

TEST(LogCallback, AttachingWhileThreadsReportLosesNothingAndKeepsEachThreadsOrder) {
    constexpr int THREADS = 6;
    constexpr int MESSAGES = 2000;
    LogCallback callback;
    std::mutex shown_mutex;
    std::vector<std::string> shown;

    std::atomic<bool> go{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < THREADS; ++t) {
        reporters.emplace_back([&, t] {
            // Holds the threads back until all exist, so that they report at the same time and the
            // attach falls among their messages.
            while (!go) {
            }
            for (int i = 0; i < MESSAGES; ++i)
                callback(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    callback.attach([&](const std::string& message) {
        std::lock_guard lock(shown_mutex);
        shown.push_back(message);
    });
    for (auto& reporter : reporters)
        reporter.join();

    ASSERT_EQ(shown.size(), static_cast<size_t>(THREADS * MESSAGES));
    std::map<int, int> next;
    for (const std::string& message : shown) {
        const int thread = std::stoi(message.substr(0, message.find(':')));
        const int number = std::stoi(message.substr(message.find(':') + 1));
        // Order is promised per thread, not between threads. A missing map entry starts at 0, so
        // each thread's numbers must run 0, 1, 2 without a gap or repeat.
        ASSERT_EQ(number, next[thread]) << "message of thread " << thread << " out of order";
        ++next[thread];
    }
}

// At quit the window is detached and then destroyed: a message another thread is delivering at that moment must
// have left the window before the detach returns.
TEST(LogCallback, DetachingWaitsForADeliveryInFlight) {
    LogCallback callback;
    std::mutex events_mutex;
    std::vector<std::string> events;
    const auto note = [&](const std::string& event) {
        std::lock_guard lock(events_mutex);
        events.push_back(event);
    };
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    callback.attach([&](const std::string& message) {
        // A promise can be set only once, so other messages must not get past this point.
        if (message != "slow")
            return;
        entered.set_value();
        released.wait();
        note("delivery ended");
    });

    std::thread reporter([&] { callback("slow"); });
    // The delivery must be under way before the detach starts, or there would be nothing to wait
    // for.
    entered.get_future().wait();
    std::thread detacher([&] {
        callback.attach({});
        note("detached");
    });
    // Time for a detach that does not wait to return; one that waits is not affected by how long this is.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    note("released");
    release.set_value();
    reporter.join();
    detacher.join();

    EXPECT_EQ(events, (std::vector<std::string>{"released", "delivery ended", "detached"}));
    callback("after the detach");
    // The detached target is gone, so the message waits in the queue again.
    EXPECT_EQ(callback.pending_count(), 1u);
}

// A target that reports through the callback, and one that replaces itself, must not wait for themselves.
TEST(LogCallback, ADeliveryMayReportAndAttachOnItsOwnThread) {
    LogCallback callback;
    std::vector<std::string> shown;
    callback.attach([&](const std::string& message) {
        shown.push_back(message);
        if (message == "first")
            callback("nested");
        // Replaces the target while that very target is running. "queued" then finds none and is
        // kept, hence one pending message.
        if (message == "last")
            callback.attach({});
    });
    callback("first");
    callback("last");
    callback("queued");
    EXPECT_EQ(shown, (std::vector<std::string>{"first", "nested", "last"}));
    EXPECT_EQ(callback.pending_count(), 1u);
}

} // namespace
} // namespace ozmi
