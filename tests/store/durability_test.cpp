#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <set>
#include <sstream>

namespace ozmi {
namespace {

namespace fs = std::filesystem;

// Only whole lines count: the writer may be killed between two writes of its output.
std::vector<unsigned long long> reported_numbers(const std::string& out) {
    std::vector<unsigned long long> numbers;
    std::size_t start = 0;
    for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
        numbers.push_back(std::stoull(out.substr(start, end - start)));
        start = end + 1;
    }
    return numbers;
}

struct StoredUtterances {
    std::string integrity;
    std::set<unsigned long long> numbers;
    std::vector<std::string> strangers;
};

StoredUtterances read_back(const fs::path& db) {
    StoredUtterances stored;
    // Read-write, so that a journal left by the killed writer is rolled back as any later run would.
    SQLite::Database connection(db.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement check(connection, "PRAGMA integrity_check");
    while (check.executeStep())
        stored.integrity += check.getColumn(0).getString();
    SQLite::Statement select(connection, "SELECT speech_text FROM speech_log ORDER BY id");
    const std::string prefix = "utterance ";
    while (select.executeStep()) {
        const std::string text = select.getColumn(0).getString();
        if (text.starts_with(prefix) && text.size() > prefix.size())
            stored.numbers.insert(std::stoull(text.substr(prefix.size())));
        else
            stored.strangers.push_back(text);
    }
    return stored;
}

TEST(DurabilityTest, KilledWriterKeepsEveryUtteranceItReported) {
    constexpr int rounds = 5;
    for (int round = 1; round <= rounds; ++round) {
        const unsigned seed = std::random_device{}();
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::chrono::milliseconds run_for(std::uniform_int_distribution(100, 600)(random));

        test::TempDir tmp;
        const fs::path db = tmp / "ozmi.db";
        test::ProcessOptions options;
        options.args = {db.string(), (tmp / "logs").string()};
        test::ChildProcess writer(OZMI_STORE_WRITER, options);

        // The clock starts at the first save, not while the writer is still starting up.
        ASSERT_TRUE(test::wait_until([&] { return writer.read_available_out().find('\n') != std::string::npos; }))
            << "the writer reported nothing";
        const auto deadline = std::chrono::steady_clock::now() + run_for;
        while (std::chrono::steady_clock::now() < deadline) {
            // Keeps the pipe drained so that the writer never stalls on a full one.
            writer.read_available_out();
            test::sleep_for_poll();
        }
        writer.send_signal(SIGKILL);
        const test::ProcessResult result = writer.wait();
        ASSERT_EQ(result.signal, SIGKILL) << result.err;

        const std::vector<unsigned long long> reported = reported_numbers(result.out);
        ASSERT_FALSE(reported.empty());
        for (std::size_t i = 0; i < reported.size(); ++i)
            ASSERT_EQ(reported[i], i + 1) << "the writer's output is garbled";

        const StoredUtterances stored = read_back(db);
        EXPECT_EQ(stored.integrity, "ok");
        EXPECT_THAT(stored.strangers, ::testing::IsEmpty());
        for (const auto n : reported)
            EXPECT_TRUE(stored.numbers.contains(n)) << "utterance " << n << " was reported but is not stored";
        // Beyond what was reported, only the save the kill interrupted may have landed.
        ASSERT_FALSE(stored.numbers.empty());
        EXPECT_LE(*stored.numbers.rbegin(), reported.back() + 1);
        EXPECT_EQ(stored.numbers.size(), *stored.numbers.rbegin()) << "a gap in the stored utterances";
        if (HasFailure())
            return;
    }
}

} // namespace
} // namespace ozmi
