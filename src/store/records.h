#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ozmi {

// One stored utterance. `application_name` is empty when none was stored.
struct SpeechRecord {
    std::int64_t id = 0;
    std::string speech_text;
    std::string application_name;
    std::string timestamp;

    bool operator==(const SpeechRecord&) const = default;
};

// A task as read back: empty stored words read as their defaults, `due` is the stored due date or "".
struct TaskRecord {
    std::int64_t id = 0;
    std::optional<std::int64_t> speech_log_id;
    std::string title;
    std::string description;
    std::string priority = "medium";
    std::string status = "pending";
    std::string category = "Work";
    std::string due;
    bool completed = false;
    std::string created_at;

    bool operator==(const TaskRecord&) const = default;
};

// An action as read back: an empty status reads "todo", `due` is the stored due date or "". `task_id` names the task
// the action was made under; rows written before that link existed have none.
struct ActionRecord {
    std::int64_t id = 0;
    std::optional<std::int64_t> speech_log_id;
    std::string title;
    std::string status = "todo";
    std::string due;
    bool completed = false;
    std::string created_at;
    std::optional<std::int64_t> task_id;

    bool operator==(const ActionRecord&) const = default;
};

// What the assistant made of one group of utterances, ready to be stored: one task per topic, each with its
// to-do items. Nothing here is stored until the whole group is.
struct ActionDraft {
    std::string title;
    std::optional<std::string> due_date;

    bool operator==(const ActionDraft&) const = default;
};

struct TaskDraft {
    std::string title;
    std::string description;
    std::string priority = "medium";
    std::string category = "General";
    std::optional<std::string> due_date;
    std::vector<ActionDraft> actions;

    bool operator==(const TaskDraft&) const = default;
};

// The ids a stored draft was given: the task's, and its actions' in the draft's order.
struct SavedTask {
    std::int64_t id = 0;
    std::vector<std::int64_t> action_ids;
};

// One page of a listing and the number of rows that match its filter in all.
template <typename Record>
struct Page {
    std::vector<Record> records;
    std::int64_t total = 0;
};

// A processing run that is due: its time text and its ledger row.
struct ScheduledRun {
    std::string scheduled_time;
    std::int64_t id = 0;

    bool operator==(const ScheduledRun&) const = default;
};

} // namespace ozmi
