#pragma once

#include <QPlainTextEdit>

namespace ozmi {

// The main window's live log: plain text, laid out only where it is seen, and holding at most the last
// `MAX_LINES` lines, so that a day of dictation neither slows the window down nor grows without end. Lines
// are `line_spacing` pixels apart, as the rich-text view's margins of that size above and below each line were.
class LiveLogView : public QPlainTextEdit {
public:
    static constexpr int MAX_LINES = 5000;

    LiveLogView(int line_spacing, QWidget* parent = nullptr);

    // Adds {text} and a line end at the end and scrolls so that the end shows.
    void append_line(const QString& text);
};

} // namespace ozmi
