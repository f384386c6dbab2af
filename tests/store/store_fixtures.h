#pragma once

#include "fakes/settable_clock.h"
#include "support/local_time.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace ozmi::test {

// Holds a lock on its own connection from construction until release() or destruction. "BEGIN EXCLUSIVE" keeps
// every other connection from reading or writing; "BEGIN IMMEDIATE" lets others read but keeps them from writing.
class HeldLock {
public:
    explicit HeldLock(const std::filesystem::path& db, std::chrono::milliseconds hold_at_most = std::chrono::seconds(60),
                      const char* begin = "BEGIN EXCLUSIVE")
        : thread_([this, path = db.string(), hold_at_most, begin] {
              try {
                  SQLite::Database connection(path, SQLite::OPEN_READWRITE);
                  connection.exec(begin);
                  locked_.set_value();
                  released_.get_future().wait_for(hold_at_most);
                  connection.exec("ROLLBACK");
              } catch (...) {
                  locked_.set_exception(std::current_exception());
              }
          }) {
        try {
            locked_future_.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }

    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    void release() {
        std::call_once(released_once_, [this] { released_.set_value(); });
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::promise<void> locked_;
    std::future<void> locked_future_ = locked_.get_future();
    std::promise<void> released_;
    std::once_flag released_once_;
    std::thread thread_;
};

} // namespace ozmi::test
