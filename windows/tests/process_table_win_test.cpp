/*
 * Compares the two ways of naming a process, the walk over the table and the look-up by id, using
 * this test program as the known case. Ids that belong to no process must give no name.
 */
#include "platform/process_table.h"
#include "target_process.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace ozmi {
namespace {

std::string own_file_name() {
    wchar_t path[MAX_PATH * 4];
    const std::wstring full(path, GetModuleFileNameW(nullptr, path, MAX_PATH * 4));
    // Without any separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
    // kept.
    const std::wstring name = full.substr(full.find_last_of(L"\\/") + 1);
    // Each wide character is cut to one char, which is right only for an ASCII file name.
    return std::string(name.begin(), name.end());
}

TEST(ToolhelpTable, TheWalkAndTheLookUpNameTheSameExecutable) {
    const ProcessTable& table = system_process_table();
    ASSERT_TRUE(table.available());
    const int self = static_cast<int>(GetCurrentProcessId());
    std::string walked;
    int count = 0;
    table.for_each_process([&](const ProcessEntry& process) {
        ++count;
        EXPECT_NE(process.pid, 0);
        if (process.pid == self)
            walked = process.name;
    });
    EXPECT_GT(count, 1);
    EXPECT_EQ(walked, own_file_name());
    EXPECT_EQ(table.process_name(self), own_file_name());
}

TEST(ToolhelpTable, AnEndedOrImpossibleProcessHasNoName) {
    int ended = 0;
    {
        test::TargetProcess target({L"exit", L"0"});
        ended = target.pid();
        target.finish();
    }
    // The scope above has closed the target's process handle as well; while a handle is open,
    // Windows keeps the ended process object and its id.
    EXPECT_EQ(system_process_table().process_name(ended), std::nullopt);
    EXPECT_EQ(system_process_table().process_name(0), std::nullopt);
    EXPECT_EQ(system_process_table().process_name(-5), std::nullopt);
}

} // namespace
} // namespace ozmi
