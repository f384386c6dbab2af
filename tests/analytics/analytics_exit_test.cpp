#include "fakes/fake_http_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <string>

namespace ozmi {
namespace {

using test::FakeHttpServer;

// The probe returns from main right after raising its event; the event's outcome can only reach the log if the
// process waited for the sending thread.
TEST(AnalyticsExit, TheProcessExitsOnlyAfterASlowSenderFinishesBoundedByItsTimeOut) {
    struct Row {
        const char* label;
        std::chrono::milliseconds answer_delay;
        const char* expected_line;
    };
    const Row rows[] = {
        {"slow answer", std::chrono::milliseconds(1500), "[Analytics] GA4 event sent: exit_probe"},
        // Longer than the sender's five-second time-out: the exit waits for the time-out, not for the answer.
        {"no answer in time", std::chrono::milliseconds(7000), "GA4 error: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const test::TempDir dir;
        FakeHttpServer geo;
        geo.respond_with([](const auto&) { return FakeHttpServer::Response(200, "application/json", "{}"); });
        FakeHttpServer ga4;
        ga4.respond_with(
            [delay = row.answer_delay](const auto&) { return FakeHttpServer::Response(204, "text/plain", "", delay); });

        test::ProcessOptions options;
        options.args = {dir.path().string(), ga4.base_url(), geo.base_url()};
        options.working_directory = dir.path();
        options.timeout = std::chrono::milliseconds(20000);
        const test::ProcessResult result = test::run_process(OZMI_ANALYTICS_EXIT_PROBE, options);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(ga4.requests().size(), 1u);
        const std::string log = test::read_file(dir / "app_log.txt");
        const auto returned = log.find("probe returning from main");
        const auto outcome = log.find(row.expected_line);
        ASSERT_NE(outcome, std::string::npos) << log;
        EXPECT_LT(returned, outcome) << log;
        EXPECT_EQ(log.find("probe-secret-000000000"), std::string::npos);
    }
}

} // namespace
} // namespace ozmi
