// The DICTATION tab's side of a group the AI digest set aside: the real processor refuses it on the real store
// against a fake chat service, the tab marks its utterances with the error, and "Try again" sends it once more.

#include "notes_fixture.h"

#include "ai/ai_processor.h"
#include "base/config.h"
#include "fakes/fake_http_server.h"
#include "ui/clickable_label.h"
#include "ui/notes/card_frame.h"
#include "ui/notes/list_pane.h"
#include "ui/notes/records_tab.h"

#include <QLabel>
#include <QtTest/QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ozmi {
namespace {

using test::FakeHttpServer;
using test::local_time;

const std::string REFUSED_TEXT = "read this out at the board meeting";

class SetAsideRecords : public ::testing::Test, public test::NotesFixture {
protected:
    SetAsideRecords() {
        server.respond_with([](const FakeHttpServer::Request& request) {
            const std::string user = nlohmann::json::parse(request.body).at("messages").at(1).at("content");
            if (user.find(REFUSED_TEXT) != std::string::npos)
                return FakeHttpServer::Response(
                    400, "application/json", R"({"error": {"message": "Invalid content", "code": "invalid_prompt"}})");
            nlohmann::json reply = {
                {"choices", {{{"message", {{"role", "assistant"}, {"content", "[]"}}}, {"finish_reason", "stop"}}}}};
            return FakeHttpServer::Response(200, "application/json", reply.dump());
        });
        Settings settings;
        settings.api_key = "sk-test-notes";
        settings.openai_base_url = server.base_url() + "/v1";
        config().set_settings(settings);
        test::write_file(temp / "prompt.txt", "Return a JSON array of topics.\n");
        AIProcessorParts options;
        options.prompt_file = temp / "prompt.txt";
        options.chat.initial_backoff = std::chrono::milliseconds(5);
        processor = std::make_unique<AIProcessor>(db, [](const std::string&) {}, clock, options);
    }

    // The run of 2024-05-{day} at {hour}, as the scheduler starts it; the clock goes back to noon of the 20th.
    void run(int day, int hour) {
        const auto now = clock.now();
        clock.set(local_time(2024, 5, day, hour, 0, 5));
        char text[32];
        std::snprintf(text, sizeof text, "2024-05-%02d %02d:00:00", day, hour);
        processor->process_logs_for_scheduled_time(text);
        clock.set(now);
    }

    std::size_t requests_for_the_refused_group() const {
        std::size_t found = 0;
        for (const auto& request : server.requests())
            found += request.body.find(REFUSED_TEXT) != std::string::npos ? 1 : 0;
        return found;
    }

    static QLabel* mark_of(const QWidget* card) {
        return card->findChild<QLabel*>(QStringLiteral("set_aside_mark"));
    }

    FakeHttpServer server;
    std::unique_ptr<AIProcessor> processor;
};

TEST_F(SetAsideRecords, AreMarkedWithTheErrorAndTryAgainSendsTheGroupOnceMore) {
    add_speech(local_time(2024, 5, 19, 9, 10), REFUSED_TEXT);
    add_speech(local_time(2024, 5, 19, 9, 40), "and the budget slide too");
    add_speech(local_time(2024, 5, 19, 13, 0), "call the dentist");
    run(19, 18);
    run(19, 21);
    run(20, 0);
    ASSERT_EQ(requests_for_the_refused_group(), static_cast<std::size_t>(AIProcessor::MAX_CONTENT_REFUSALS));

    NotesWindow& notes = open();
    notes.switch_tab("logs");
    settle();
    ListPane* pane = notes.records_tab->list_pane;
    ASSERT_EQ(pane->items().size(), 3u);
    EXPECT_EQ(mark_of(pane->items()[0]), nullptr) << "the digested utterance has no mark";
    EXPECT_EQ(pane->items()[0]->findChild<ClickableLabel*>(QStringLiteral("try_again")), nullptr);
    for (std::size_t index : {1u, 2u}) {
        SCOPED_TRACE(index);
        QWidget* card = pane->items()[index];
        QLabel* mark = mark_of(card);
        ASSERT_NE(mark, nullptr) << "every utterance of the set-aside group is marked";
        EXPECT_EQ(mark->text(),
                  QStringLiteral("Not digested: chat service answered HTTP 400 (invalid_prompt): Invalid content"));
        EXPECT_LE(mark->geometry().bottom(), card->height() - 8) << "the card is tall enough for its mark";
        auto* retry = card->findChild<ClickableLabel*>(QStringLiteral("try_again"));
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->text(), QStringLiteral("Try again"));
        // On the mark's line, within the text's width.
        EXPECT_GT(retry->geometry().left(), mark->geometry().right());
        EXPECT_LE(retry->geometry().right(), card->findChild<QLabel*>(QStringLiteral("record_text"))->geometry().right());
    }
    screenshot("notes_dictation_set_aside.png");

    QTest::mouseClick(pane->items()[2]->findChild<ClickableLabel*>(QStringLiteral("try_again")), Qt::LeftButton);
    settle();
    ASSERT_EQ(pane->items().size(), 3u);
    for (QWidget* card : pane->items())
        EXPECT_EQ(mark_of(card), nullptr) << "the whole group waits again";

    run(20, 3);
    run(20, 6);
    EXPECT_EQ(requests_for_the_refused_group(), static_cast<std::size_t>(AIProcessor::MAX_CONTENT_REFUSALS + 1))
        << "sent once more, then set aside again";
    notes.records_tab->refresh_records();
    settle();
    EXPECT_NE(mark_of(pane->items()[1]), nullptr);
    EXPECT_NE(mark_of(pane->items()[2]), nullptr);
}

} // namespace
} // namespace ozmi
