#pragma once

#include <QCalendarWidget>

namespace ozmi {

// The picker's month grid in the notes window's colours. The toolkit's calendar lays its weekday formats over
// the day-name row and keeps them on days that cannot be picked, so this one paints its day cells itself:
// the weekend of the shown month in blue on its own shade, and every day that cannot be picked (later than
// {latest}, or of the month before or after) as plainly as an ordinary day. The month arrows are drawn in the
// month bar's text colour rather than taken from the style.
class DatePicker : public QCalendarWidget {
    Q_OBJECT

public:
    // Shows the month of {latest} with {latest} selected; no later day can be picked.
    DatePicker(QWidget* parent, QDate latest);

protected:
    void paintCell(QPainter* painter, const QRect& rect, QDate date) const override;
    void changeEvent(QEvent* event) override;

private:
    void draw_arrows();
};

} // namespace ozmi
