// The desktop's opener is the first xdg-open on PATH, here a stand-in that writes down what it was given.

#include "platform/desktop_opener.h"
#include "support/stand_in_opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(DesktopOpener, TheOpenerAndWhatItStartsNeverSeeTheServiceKeys) {
    const test::StandInOpener opener;
    std::vector<std::unique_ptr<test::ScopedVariable>> keys;
    // Each hidden name gets a value with the same marker, so one search for "secret-" finds a leak
    // under whatever name it travels.
    for (const std::string_view name : HIDDEN_FROM_CHILDREN)
        keys.push_back(std::make_unique<test::ScopedVariable>(std::string(name), "secret-" + std::string(name)));
    const test::ScopedVariable neighbour("OZMI_SPEECH_REGION", "westeurope");

    std::future<ToolResult> done = open_with_desktop(system_tool_runner(), "https://www.example.org/a?b=c&d=%20");
    const std::string seen = opener.seen();
    // The record is the argument, a line of three dashes, then the environment. The characters ?
    // and & and the %20 must come through unchanged.
    EXPECT_THAT(seen, StartsWith("https://www.example.org/a?b=c&d=%20\n---\n"));
    EXPECT_THAT(seen, Not(HasSubstr("secret-")));
    for (const std::string_view name : HIDDEN_FROM_CHILDREN)
        EXPECT_THAT(seen, Not(HasSubstr("\n" + std::string(name) + "="))) << name;
    // Only the keys are held back.
    EXPECT_THAT(seen, HasSubstr("\nOZMI_SPEECH_REGION=westeurope\n"));

    // The call came back while the browser was still open; its end is learnt afterwards.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    opener.close();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(desktop_opened(done.get()));
}

TEST(DesktopOpener, AFilePathReachesTheOpenerAsOneArgumentAsItIs) {
    const test::StandInOpener opener;
    opener.close();
    const test::TempDir here;
    // A shell would split this at the spaces and run the two substitutions. Nothing has to exist
    // at the path, since only its text is compared.
    const std::string path = (here / "two words" / "100% $(touch pwned) `id`" / "ünï.ini").string();
    std::future<ToolResult> done = open_with_desktop(system_tool_runner(), path);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(desktop_opened(done.get()));
    EXPECT_THAT(opener.seen(), StartsWith(path + "\n---\n"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(DesktopOpener, AnOpenerThatFailsIsReportedAsNotOpened) {
    const test::StandInOpener opener;
    opener.fail();
    std::future<ToolResult> done = open_with_desktop(system_tool_runner(), "/tmp/settings.ini");
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const ToolResult result = done.get();
    // The opener did start, so only its exit code tells that nothing was opened.
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_FALSE(desktop_opened(result));
}

TEST(DesktopOpener, ATargetTheOpenerWouldTakeForAnOptionIsNeverStarted) {
    const test::StandInOpener opener;
    // An empty target or one with a leading dash is refused before a program starts, so the future
    // is ready on return, with no wait.
    for (const std::string target : {"", "-", "--help", "-manual"}) {
        std::future<ToolResult> done = open_with_desktop(system_tool_runner(), target);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << target;
        const ToolResult result = done.get();
        EXPECT_FALSE(result.started) << target;
        EXPECT_FALSE(desktop_opened(result)) << target;
    }
    EXPECT_FALSE(opener.ran());
}

TEST(DesktopOpener, WithoutAnOpenerNothingIsOpenedAndNothingThrows) {
    // With PATH naming only a folder that does not exist, the search for the opener fails, and
    // get() must hand that back as a result, not throw.
    const test::ScopedVariable path("PATH", "/nonexistent-ozmi-folder");
    std::future<ToolResult> done = open_with_desktop(system_tool_runner(), "https://www.example.org/");
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const ToolResult result = done.get();
    EXPECT_FALSE(result.started);
    EXPECT_THAT(result.start_error, HasSubstr("xdg-open"));
    EXPECT_FALSE(desktop_opened(result));
}

} // namespace
} // namespace ozmi
