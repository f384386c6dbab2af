/*
 * Turns stored timestamps and free text into short display strings and a height estimate.
 * read_created_at is the strict parser behind both the clock time and the age, which use a fixed
 * text when it fails, whereas record_time_of_day cuts its text without checking it. Shortening and
 * the height estimate share one white-space split, so they agree on what a word is.
 */
#include "ui/notes/notes_text.h"

#include <QFontDatabase>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

namespace ozmi {

namespace {

const QRegularExpression& white_space() {
    static const QRegularExpression pattern(QStringLiteral("\\s+"));
    return pattern;
}

// Leading, trailing and repeated white space yields no empty words, and blank text yields an empty
// list.
QStringList words_of(const QString& text) { return text.split(white_space(), Qt::SkipEmptyParts); }

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// The fields of "a-b-c" or "a:b:c" when each is all digits of the given lengths.
std::optional<std::array<int, 3>> three_fields(const QString& text, QChar separator, int first_min, int first_max) {
    const QStringList parts = text.split(separator);
    if (parts.size() != 3)
        return std::nullopt;
    std::array<int, 3> values{};
    for (int i = 0; i < 3; ++i) {
        const QString& part = parts[i];
        const int min_digits = i == 0 ? first_min : 1;
        const int max_digits = i == 0 ? first_max : 2;
        if (part.size() < min_digits || part.size() > max_digits)
            return std::nullopt;
        // toInt would also take a sign or surrounding spaces, so the characters are checked first.
        // The callers allow at most four digits, which keeps the value well within int.
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        values[static_cast<std::size_t>(i)] = part.toInt();
    }
    return values;
}

std::optional<WallClockTime> read_date(const QString& text) {
    const auto fields = three_fields(text, QLatin1Char('-'), 4, 4);
    if (!fields)
        return std::nullopt;
    const auto [year, month, day] = *fields;
    // The month is checked before days_in_month runs, which would otherwise index outside its
    // table.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    return WallClockTime{year, month, day, 0, 0, 0};
}

// Seconds since an arbitrary epoch, counting every day as 86,400 seconds: the difference of two of these is the
// difference of two wall-clock readings, which is what the age badge shows.
double wall_clock_seconds(const WallClockTime& time, double fraction = 0) {
    std::tm parts{};
    parts.tm_year = time.year - 1900;
    parts.tm_mon = time.month - 1;
    parts.tm_mday = time.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.minute;
    parts.tm_sec = time.second;
    return static_cast<double>(timegm(&parts)) + fraction;
}

} // namespace

std::optional<WallClockTime> read_created_at(const QString& text) {
    const auto space = text.indexOf(QLatin1Char(' '));
    // A date alone is read as midnight of that day.
    if (space < 0)
        return read_date(text);
    auto date = read_date(text.left(space));
    QString clock = text.mid(space + 1);
    // The fraction is dropped unread, so "2024-05-03 14:07:09.25" gives 14:07:09.
    const auto point = clock.indexOf(QLatin1Char('.'));
    if (point >= 0)
        clock.truncate(point);
    const auto fields = three_fields(clock, QLatin1Char(':'), 1, 2);
    if (!date || !fields)
        return std::nullopt;
    const auto [hour, minute, second] = *fields;
    // Leap seconds are accepted as the usual time readers accept them.
    if (hour > 23 || minute > 59 || second > 61)
        return std::nullopt;
    date->hour = hour;
    date->minute = minute;
    date->second = second;
    return date;
}

QString format_time_from_datetime(const QString& text) {
    const auto time = read_created_at(text);
    if (!time)
        return QStringLiteral("12:00 AM");
    // Hour 0 becomes 12 AM, 12 becomes 12 PM and 13 becomes 01 PM.
    const int hour12 = time->hour % 12 == 0 ? 12 : time->hour % 12;
    return QStringLiteral("%1:%2 %3")
        .arg(hour12, 2, 10, QLatin1Char('0'))
        .arg(time->minute, 2, 10, QLatin1Char('0'))
        .arg(time->hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

QString get_duration_from_created_at(const QString& text, std::chrono::system_clock::time_point now) {
    const auto created = read_created_at(text);
    if (!created)
        return QStringLiteral("0m 0s");
    const std::time_t now_seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    const double fraction = std::chrono::duration<double>(now - std::chrono::floor<std::chrono::seconds>(now)).count();
    std::tm local{};
    // The stored text carries no zone, so the current instant is turned into a local wall-clock
    // reading before the two are subtracted.
    localtime_r(&now_seconds, &local);
    const WallClockTime wall_now{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour,        local.tm_min,     local.tm_sec};
    // The fraction is cut only after the subtraction: with 10:00:00 stored and 10:01:05.9 now,
    // 65.9 becomes 65 and the result is "1m 5s".
    const auto s = static_cast<long long>(std::trunc(wall_clock_seconds(wall_now, fraction) -
                                                     wall_clock_seconds(*created)));
    if (s < 60)
        return QStringLiteral("%1s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
    // What lies below the second unit is cut off, not rounded: 5,000 seconds give "1h 23m" and
    // 93,784 seconds "1d 2h".
    const long long hours = s / 3600;
    if (hours < 24)
        return QStringLiteral("%1h %2m").arg(hours).arg((s % 3600) / 60);
    return QStringLiteral("%1d %2h").arg(hours / 24).arg(hours % 24);
}

QString shorten_words(const QString& text, int max_words) {
    const QStringList words = words_of(text);
    // Text within the limit keeps its own spacing and line breaks; longer text is rejoined with
    // single spaces.
    if (words.size() <= max_words)
        return text;
    return words.mid(0, max_words).join(QLatin1Char(' ')) + QStringLiteral("...");
}

QString task_card_description(const QString& title, const QString& description) {
    constexpr int description_words = 25;
    if (!description.isEmpty())
        return shorten_words(description, description_words);
    // The fixed wording has 11 words and its comma clings to the title, so a title of up to 14
    // words fits whole; with 15 the last word gives way to the dots.
    return shorten_words(QStringLiteral("When working on ") + title.toLower() +
                             QStringLiteral(", focus on implementation details and track progress systematically."),
                         description_words);
}

QString record_time_of_day(const QString& timestamp) {
    QString text = timestamp;
    const auto point = text.indexOf(QLatin1Char('.'));
    if (point >= 0)
        text.truncate(point);
    // Text without a space comes back whole apart from the fraction.
    const auto space = text.indexOf(QLatin1Char(' '));
    return space >= 0 ? text.mid(space + 1) : text;
}

QString applications_badge_text(const QString& application_name) {
    constexpr int shown_characters = 15;
    // The dots come on top of the limit, so a name of 16 characters becomes 18 long.
    if (application_name.size() <= shown_characters)
        return application_name;
    return application_name.left(shown_characters) + QStringLiteral("...");
}

QFont record_measuring_font() {
    const QString preferred = QStringLiteral("DejaVu Sans");
    // QFont would substitute another family without notice, so the installed ones are asked first.
    if (QFontDatabase::families().contains(preferred))
        return QFont(preferred, 9);
    return QFont(QStringLiteral("Arial"), 9);
}

int estimate_record_height(const QString& text, const QFontMetrics& metrics) {
    constexpr int wrap_width = 520;
    constexpr int min_height = 70;
    constexpr int added_height = 60;
    const QStringList words = words_of(text);
    // Blank text still counts as one line.
    int lines = 1;
    if (!words.isEmpty()) {
        lines = 0;
        int running = 0;
        // A word that would pass the wrap width closes the line and opens the next. Widths of 300,
        // 200 and 100 run to 300 and 500; 600 is more than 520, so one line is counted and 100 is
        // carried over.
        for (const QString& word : words) {
            const int width = metrics.horizontalAdvance(word + QLatin1Char(' '));
            if (running + width > wrap_width) {
                ++lines;
                running = width;
            } else {
                running += width;
            }
        }
        // The line still open after the loop is counted here, giving 2 in that example; at a line
        // spacing of 15 the height is 2 * 15 + 60 = 90.
        ++lines;
    }
    return std::max(min_height, lines * metrics.lineSpacing() + added_height);
}

} // namespace ozmi
