/*
 * Builds the surroundings in which the window tests run: a store in a temporary folder, a clock
 * the test sets, the icon pictures and a plain widget as main window, all passed to the notes
 * window through its parts. The row helpers move the clock, save through the store and move the
 * clock back. After an action a test calls settle, so that timers and deferred deletions have run
 * before it checks the result.
 */
#include "notes_fixture.h"

#include "ui_test_support.h"

#include <QLabel>
#include <SQLiteCpp/SQLiteCpp.h>
#include <QtTest/QTest>

#include <ctime>

namespace ozmi::test {

// The comma expression makes the application object first, before the icons are loaded and before
// main_window is built, since a QWidget needs an application to exist.
NotesFixture::NotesFixture()
    : log_file((test_application(), log_into(temp.path()))), clock(local_time(2024, 5, 20)),
      db((temp / "ozmi.db").string(), clock), icons(load_icon_images(source_icons_folder())) {
    main_window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    main_window.setGeometry(20, 100, 400, 650);
    parts.database = &db;
    parts.icon_images = &icons;
    parts.clock = &clock;
    parts.open_url = [this](const QUrl& url) { opened_urls.push_back(url.toString().toStdString()); };
}

NotesFixture::~NotesFixture() {
    // The window goes before the members its parts point to; with no window open the pointer is
    // null and the delete does nothing.
    delete details_window.data();
    settle(0);
}

NotesWindow& NotesFixture::open() {
    window = open_notes_window(details_window, main_window, parts);
    settle(80);
    return *window;
}

std::int64_t NotesFixture::add_task(std::chrono::system_clock::time_point when, const std::string& title,
                                    const std::string& description, const std::string& priority,
                                    std::optional<std::int64_t> speech_log_id, bool completed,
                                    const std::string& category) {
    const auto saved_at = clock.now();
    clock.set(when);
    const auto id = db.save_task(speech_log_id, title, description, priority, "pending", category);
    clock.set(saved_at);
    if (completed) {
        // save_task is given no completion flag, so a second connection sets it on the stored row.
        SQLite::Database connection(db.db_path(), SQLite::OPEN_READWRITE);
        SQLite::Statement update(connection, "UPDATE tasks SET completed = 1 WHERE id = ?");
        update.bind(1, *id);
        update.exec();
    }
    return *id;
}

std::int64_t NotesFixture::add_action(std::chrono::system_clock::time_point when, const std::string& title,
                                      const std::string& status, std::optional<std::int64_t> speech_log_id) {
    const auto saved_at = clock.now();
    clock.set(when);
    const auto id = db.save_action(speech_log_id, title, status);
    clock.set(saved_at);
    return *id;
}

void NotesFixture::add_speech(std::chrono::system_clock::time_point when, const std::string& text,
                              const std::string& apps) {
    const auto saved_at = clock.now();
    clock.set(when);
    db.save_speech(text, std::string_view(apps));
    clock.set(saved_at);
}

void NotesFixture::settle(int ms) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(ms);
    // Timers that fired during the wait may have queued deletions of their own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void NotesFixture::screenshot(const char* name) {
    settle(30);
    window->grab().save(QString::fromStdString((screenshot_folder() / name).string()));
}

std::vector<std::string> label_texts(const QWidget* widget, const char* name) {
    std::vector<std::string> texts;
    for (const QLabel* label : widget->findChildren<QLabel*>(QString::fromLatin1(name)))
        texts.push_back(label->text().toStdString());
    return texts;
}

} // namespace ozmi::test
