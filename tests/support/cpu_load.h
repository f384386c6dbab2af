/*
 * Starts spinning threads on construction, then stops and joins them on destruction, so the load
 * lasts for one scope.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ozmi::test {

// Keeps every core of the machine busy while it lives.
class CpuLoad {
public:
    CpuLoad() {
        // hardware_concurrency() may return 0 when the number is unknown; at least two threads run
        // anyway.
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
            threads_.emplace_back([this] {
                // volatile keeps the compiler from dropping the counting.
                volatile unsigned long spin = 0;
                while (!stop_)
                    spin = spin + 1;
            });
        }
    }
    ~CpuLoad() {
        // Must precede the joins, or they would wait forever.
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace ozmi::test
