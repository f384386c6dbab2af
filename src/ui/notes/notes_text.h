#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QString>

#include <chrono>
#include <optional>

namespace ozmi {

// A local wall-clock time as read from a stored text, without any time zone.
struct WallClockTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A task's creation text read as "YYYY-MM-DD HH:MM:SS" (anything from the first "." of the time dropped) or as a
// date alone, which means midnight. Nothing for any other text, including a time without seconds.
std::optional<WallClockTime> read_created_at(const QString& text);

// The time-of-day badge of a task: "04:54 PM" for 16:54:03; "12:00 AM" for an empty or unreadable text.
QString format_time_from_datetime(const QString& text);

// The age badge of a task at {now}: "59s", "1m 0s", "23h 59m", "1d 1h"; a creation time in the future gives
// negative seconds ("-300s"). "0m 0s" for an empty or unreadable text.
QString get_duration_from_created_at(const QString& text, std::chrono::system_clock::time_point now);

// {text} unchanged up to {max_words} words; a longer one is its first {max_words} words joined by single spaces
// with "..." appended.
QString shorten_words(const QString& text, int max_words);

// The description line of a summary card: the description shortened to 25 words, or, when there is none, a
// sentence built from the title and shortened the same way.
QString task_card_description(const QString& title, const QString& description);

// The dictation card's time: the timestamp cut at its first "." and, when it holds a space, the part after it.
QString record_time_of_day(const QString& timestamp);

// The applications badge text: the first 15 characters, "..." appended when there were more.
QString applications_badge_text(const QString& application_name);

// The font the dictation card's height is estimated with: DejaVu Sans 9, or Arial 9 where DejaVu Sans is not
// installed.
QFont record_measuring_font();

// The dictation card's height for {text}: its word-wrapped line count at 520 px in {metrics}, times the line
// spacing, plus 60, and at least 70.
int estimate_record_height(const QString& text, const QFontMetrics& metrics);

} // namespace ozmi
