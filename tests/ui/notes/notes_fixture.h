#pragma once

#include "fakes/settable_clock.h"
#include "store/database.h"
#include "support/local_time.h"
#include "support/test_support.h"
#include "ui/icon_set.h"
#include "ui/notes/notes_window.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace ozmi::test {

// The real notes window on a real store in a fresh folder, beside a stand-in main window, with the clock at
// 2024-05-20 12:00 local time.
class NotesFixture {
public:
    NotesFixture();
    ~NotesFixture();

    // Opens the window through the same path as the main window's button.
    NotesWindow& open();

    // Rows stamped at {when} by the store itself.
    std::int64_t add_task(std::chrono::system_clock::time_point when, const std::string& title,
                          const std::string& description = "", const std::string& priority = "medium",
                          std::optional<std::int64_t> speech_log_id = std::nullopt, bool completed = false,
                          const std::string& category = "Work");
    std::int64_t add_action(std::chrono::system_clock::time_point when, const std::string& title,
                            const std::string& status = "todo", std::optional<std::int64_t> speech_log_id = std::nullopt);
    void add_speech(std::chrono::system_clock::time_point when, const std::string& text, const std::string& apps = "");

    // Lets queued work run: deferred deletions, timers, layout.
    static void settle(int ms = 20);
    void screenshot(const char* name);

    TempDir temp;
    std::filesystem::path log_file;
    SettableClock clock;
    Database db;
    IconImages icons;
    QWidget main_window;
    QPointer<QWidget> details_window;
    NotesWindow::Parts parts;
    std::vector<std::string> opened_urls;
    NotesWindow* window = nullptr;
};

// The texts of the labels in {widget} with {name}, in creation order.
std::vector<std::string> label_texts(const QWidget* widget, const char* name);

} // namespace ozmi::test
