/*
 * Collects messages under a mutex so that a test can search them while other threads still report.
 * The searches run on a copy taken by all(), and wait_for repeats one of them until it succeeds or
 * time runs out.
 */
#pragma once

#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ozmi::test {

// The messages a component reported, in order, from whichever thread reported them.
class MessageLog {
public:
    void add(const std::string& message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool has(const std::string& exact) const {
        // Works on a copy, so add() is not held up by the search. Do not lock mutex_ here as well:
        // all() locks it, and it is not recursive.
        const auto list = all();
        return std::find(list.begin(), list.end(), exact) != list.end();
    }
    bool has_containing(const std::string& part) const {
        const auto list = all();
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& message) { return message.find(part) != std::string::npos; });
    }
    std::size_t count_starting(const std::string& prefix) const {
        const auto list = all();
        return static_cast<std::size_t>(std::count_if(
            list.begin(), list.end(), [&](const std::string& message) { return message.starts_with(prefix); }));
    }
    // The message right after the first one that starts with {prefix}, or nothing.
    std::optional<std::string> after(const std::string& prefix) const {
        const auto list = all();
        // Stops one short of the end because the last message has no successor; i + 1 also keeps
        // an empty list from wrapping around.
        for (std::size_t i = 0; i + 1 < list.size(); ++i)
            if (list[i].starts_with(prefix))
                return list[i + 1];
        return std::nullopt;
    }
    bool wait_for(const std::string& exact,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        // A message reported before the call counts too; call clear() first to wait for a new one.
        return wait_until([&] { return has(exact); }, timeout);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

} // namespace ozmi::test
