// The application list from the compositor's window list, with real Wayland clients inside scripts/waylandsession.

#include "app/session_backends.h"
#include "platform/wayland_targets.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST(WaylandAppList, NamesEveryClientByItsAppIdAndForgetsOneThatClosed) {
    ASSERT_NE(std::getenv("OZMI_TEST_WAYLAND"), nullptr) << "runs inside scripts/waylandsession";
    test::TempDir temp;
    test::log_into(temp.path());
    const auto foot = std::make_unique<test::FootTarget>(temp.path());
    auto qt = std::make_unique<test::QtWaylandTarget>(temp.path());
    const std::string qt_id = qt->app_id();

    // The program's own tracker for this session, which lists the compositor's windows.
    const std::unique_ptr<AppTracker> tracker = make_session_app_tracker();
    const auto names = tracker->get_all_open_applications();
    EXPECT_THAT(names, Contains(foot->app_id()));
    EXPECT_THAT(names, Contains(qt_id));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    qt.reset();
    EXPECT_TRUE(test::wait_until([&] {
        const auto now = tracker->get_all_open_applications();
        return std::find(now.begin(), now.end(), qt_id) == now.end();
    })) << "the closed window is still listed";
    EXPECT_THAT(tracker->get_all_open_applications(), Contains(foot->app_id()));
}

} // namespace
} // namespace ozmi
