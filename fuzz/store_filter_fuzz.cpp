// The store's listings with the day filter and page numbers the notes window passes on, and the time range the
// schedule asks for: texts bound into SQL, so any text must give a page or an empty answer, never a failure.
//
// Input: four bytes each of the page and the page size, a NUL-separated filter, range start and range end.

#include "fuzz_support.h"
#include "store/database.h"

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using namespace ozmi;

namespace {

Database& store() {
    static Database* database = [] {
        fuzz::quiet_logging();
        auto* made = new Database((fuzz::scratch_folder() / "filter.db").string());
        made->save_speech("Morning standup notes", "Slack");
        made->save_speech("Ship the release", "");
        made->save_speech("Review the pull request", "Firefox, Code");
        const auto logs = made->get_unprocessed_logs();
        made->save_task(logs.front().id, "Release", "Ship it", "high", "pending", "Work", "2025-03-05");
        made->save_action(logs.front().id, "Tag the build", "todo", "");
        made->save_action(logs.back().id, "[Sarah] Review", "todo", std::nullopt);
        return made;
    }();
    return *database;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Database& database = store();
    FuzzedDataProvider input(data, size);
    const int page = input.ConsumeIntegral<int>();
    const int per_page = input.ConsumeIntegral<int>();
    const auto parts = fuzz::split_parts(input.ConsumeRemainingBytesAsString(), 3);
    const std::optional<std::string> filter = parts[0].empty() ? std::nullopt : std::optional(parts[0]);

    const auto speech = database.get_speech_paginated(page, per_page, filter);
    const auto tasks = database.get_tasks_paginated(page, per_page, filter);
    const auto actions = database.get_actions_paginated(page, per_page, filter);
    // Three utterances, one task and two actions were stored; no page can hold more than its table.
    if (speech.records.size() > 3 || tasks.records.size() > 1 || actions.records.size() > 2)
        std::abort();
    if (speech.total > 3 || tasks.total > 1 || actions.total > 2)
        std::abort();
    if (per_page > 0 && static_cast<int>(speech.records.size()) > per_page)
        std::abort();
    (void)database.get_logs_from_time_range(parts[1], parts[2], false);
    return 0;
}
