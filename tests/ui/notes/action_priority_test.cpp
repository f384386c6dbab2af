#include "store/database.h"
#include "support/test_support.h"
#include "ui/notes/action_priority.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <random>

namespace ozmi {
namespace {

// The lookup as the product first did it: the whole task table, newest first, and the first task of the utterance.
std::string full_scan_priority(const Database& db, std::int64_t speech_log_id) {
    for (const TaskRecord& task : db.get_all_tasks())
        if (task.speech_log_id == speech_log_id)
            return task.priority;
    return "medium";
}

class ActionPriority : public ::testing::Test {
protected:
    ActionPriority() : log_file(test::log_into(temp.path())) {}

    test::TempDir temp;
    std::filesystem::path log_file;
    std::string path = (temp / "ozmi.db").string();
    Database db{path};
};

// Rows are written straight into the file, because the store stamps every row with the present second and the
// interesting cases are rows that share a second, rows whose order by time and by id disagree, and rows without a
// priority.
TEST_F(ActionPriority, AgreesWithTheFullScanOnTiesGapsAndEmptyPriorities) {
    SQLite::Database connection(path, SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(connection);
    SQLite::Statement insert(connection, "INSERT INTO tasks (speech_log_id, title, priority, created_at) "
                                         "VALUES (?, 't', ?, ?)");
    std::mt19937 random(20240501);
    const char* priorities[] = {"high", "medium", "low", "Urgent", "", nullptr};
    const char* times[] = {"2024-05-01 09:00:00", "2024-05-01 09:00:00", "2024-05-01 12:00:00",
                           "2024-04-30 23:59:59", "2024-05-02 00:00:00", nullptr};
    for (int i = 0; i < 600; ++i) {
        insert.reset();
        insert.clearBindings();
        const int utterance = static_cast<int>(random() % 60);
        if (utterance == 0)
            insert.bind(1);
        else
            insert.bind(1, utterance);
        if (const char* priority = priorities[random() % 6])
            insert.bind(2, priority);
        else
            insert.bind(2);
        if (const char* time = times[random() % 6])
            insert.bind(3, time);
        else
            insert.bind(3);
        insert.exec();
    }
    transaction.commit();

    std::vector<std::int64_t> wanted;
    for (std::int64_t id = 1; id <= 70; ++id)
        wanted.push_back(id);
    const auto found = newest_task_priorities(path, wanted);
    ASSERT_TRUE(found.has_value());
    int with_task = 0;
    for (const std::int64_t id : wanted) {
        const auto entry = found->find(id);
        const std::string priority = entry == found->end() ? "medium" : entry->second;
        with_task += entry != found->end();
        EXPECT_EQ(priority, full_scan_priority(db, id)) << "utterance " << id;
    }
    EXPECT_EQ(with_task, 59) << "utterances 60 to 70 have no task";
}

TEST_F(ActionPriority, NoUtterancesNeedNoRead) {
    std::filesystem::remove(path);
    const auto found = newest_task_priorities(path, {});
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
}

TEST_F(ActionPriority, AFailedReadIsReportedAsNothing) {
    const auto found = newest_task_priorities((temp / "missing" / "ozmi.db").string(), {1, 2});
    EXPECT_FALSE(found.has_value());
    EXPECT_NE(test::read_file(log_file).find("looking up action priorities"), std::string::npos);
}

} // namespace
} // namespace ozmi
