#include "platform/external_tool.h"
#include "platform/process_table.h"
#include "support/test_support.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ozmi {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTable, NamesProcessesByTheirExecutableFileName) {
    const ProcessTable& table = system_process_table();
    ASSERT_TRUE(table.available());
    // The test binary's name is longer than the kernel keeps, so this also checks the name is not cut.
    const std::string own_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    ASSERT_GT(own_name.size(), 15u);
    EXPECT_EQ(table.process_name(getpid()), own_name);
}

TEST(ProcessTable, ListsRunningProcessesAndForgetsEndedOnes) {
    test::ProcessOptions options;
    options.args = {"30"};
    test::ChildProcess child("/bin/sleep", options);
    const ProcessTable& table = system_process_table();
    bool seen_self = false, seen_child = false;
    // Until the child has called exec it still carries the test's own name.
    EXPECT_TRUE(test::wait_until([&] {
        seen_self = seen_child = false;
        table.for_each_process([&](const ProcessEntry& process) {
            seen_self |= process.pid == getpid();
            seen_child |= process.pid == child.pid() && process.name == "sleep";
        });
        return seen_self && seen_child;
    }));
    EXPECT_TRUE(seen_self);
    EXPECT_TRUE(seen_child);

    const int pid = child.pid();
    child.send_signal(SIGKILL);
    child.wait();
    EXPECT_EQ(table.process_name(pid), std::nullopt);
    EXPECT_EQ(table.process_name(0), std::nullopt);
    EXPECT_EQ(table.process_name(-5), std::nullopt);
}

} // namespace
} // namespace ozmi
