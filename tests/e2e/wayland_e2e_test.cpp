// The real program in a Wayland session (scripts/waylandsession, inside scripts/xsession for its microphone): its
// window through XWayland, its typing through the compositor's virtual keyboard into native Wayland programs,
// and the compositor's window list in the store. Only the cloud services are fakes, on 127.0.0.1.

#include "e2e_support.h"
#include "base/text.h"
#include "platform/wayland_targets.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string HELLO = "Hello world.";
const std::string UNICODE_LINE = "Crème brûlée, Ærøskøbing — Ωμέγα, Привет, 日 😀 ½ ≠ ∞";

// More distinct characters than one keymap holds. The fake service sends the first half of a phrase's bytes as a
// hypothesis, so the half must end on a character: three-byte characters with a space after every twenty keep
// the byte count even, and so the half on a boundary, at this length.
std::string beyond_one_keymap() {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        if (i > 0 && i % 20 == 0)
            text += ' ';
        text += encode_utf8(static_cast<char32_t>(0x4E00 + i));
    }
    return text;
}

std::vector<std::string> stored_applications(const fs::path& database) {
    std::vector<std::string> rows;
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT COALESCE(application_name, '') FROM speech_log ORDER BY id");
    while (query.executeStep())
        rows.push_back(query.getColumn(0).getString());
    return rows;
}

class WaylandEndToEnd : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("OZMI_TEST_WAYLAND"), nullptr) << "runs inside scripts/waylandsession";
        ASSERT_NE(std::getenv("OZMI_TEST_MIC_FIFO"), nullptr) << "runs inside scripts/xsession";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs XWayland for the program's window";
    }

    void TearDown() override {
        if (program)
            expect_no_service_key_in_log(*program);
    }

    test::TempDir temp;
    std::unique_ptr<OzmiProgram> program;
};

// Three phrases in a row, each typed as the next sentence of the one before: the first character of each must
// arrive, the first of the first above all, typed by a virtual keyboard the compositor has never seen before.
TEST_P(WaylandEndToEnd, EveryPhraseArrivesByteForByteAndTheStoreNamesBothClients) {
    const std::string long_line = beyond_one_keymap();
    test::FakeSpeechServer::Script script;
    script.utterances = {{0, 2, "Success", HELLO}, {3, 5, "Success", UNICODE_LINE}, {6, 8, "Success", long_line}};
    CloudFakes fakes(script);
    program = std::make_unique<OzmiProgram>(temp.path());

    test::FootTarget foot(temp.path());
    test::QtWaylandTarget qt(temp.path());
    test::WaylandTarget& target = std::string(GetParam()) == "foot" ? static_cast<test::WaylandTarget&>(foot) : qt;
    Microphone microphone;
    ASSERT_TRUE(microphone.ok());
    Environment environment = merged(program->base_environment(), fakes.environment());
    // The program picks its own Qt platform in a Wayland session.
    environment["QT_QPA_PLATFORM"] = std::nullopt;
    ASSERT_TRUE(program->start(environment)) << program->log();
    ASSERT_TRUE(program->wait_for_log("Typing through the compositor's virtual keyboard.")) << program->log();
    target.focus();

    // X11 hotkeys fire only while an X11 window has the focus, and the target has it: a Sway user binds the
    // commands instead, which reach the running program over the session's bus.
    const auto command = [&](const std::string& option) {
        test::ProcessOptions options;
        options.args = {option};
        options.working_directory = temp.path();
        options.environment = environment;
        return test::run_process(program->executable, options);
    };
    const test::ProcessResult started = command("--toggle-listening");
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(program->wait_for_log("Ready to recognize speech", 20s)) << program->log_of_this_run();
    microphone.say_blocks(0, 8);
    const std::string dictated = HELLO + " " + UNICODE_LINE + " " + long_line;
    EXPECT_TRUE(test::wait_until([&] { return target.text() == dictated; }, 30s)) << target.text();
    ASSERT_TRUE(program->wait_for_log("API calls: 3")) << program->log_of_this_run();

    const test::ProcessResult stopped = command("--toggle-listening");
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    // Stopping ends the connection with a normal close of the client's own.
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto codes = fakes.speech.client_close_codes();
            return std::any_of(codes.begin(), codes.end(), [](const auto& code) { return code.second == 1000; });
        },
        20s));

    const auto rows = stored_applications(program->database);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& applications : rows) {
        EXPECT_THAT(applications, HasSubstr(foot.app_id()));
        EXPECT_THAT(applications, HasSubstr(qt.app_id()));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, WaylandEndToEnd, ::testing::Values("foot", "qt"),
                         [](const auto& row) { return std::string(row.param); });

} // namespace
} // namespace ozmi::e2e
