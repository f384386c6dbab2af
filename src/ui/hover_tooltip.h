#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>

namespace ozmi {

// A hover tip of our own look: it appears at once when the pointer enters, beside the pointer, and goes when
// the pointer leaves or 2000 ms after it appeared, whichever is first. Lives as a child of its widget.
class HoverTooltip : public QObject {
    Q_OBJECT

public:
    static constexpr int LIFETIME_MS = 2000;
    static constexpr int OFFSET = 10;

    HoverTooltip(QWidget* widget, QString text);

    // The widget's tip while it is shown, else null.
    QLabel* current() const { return current_; }
    const QString& text() const { return text_; }

    // The tip attached to {widget}, if any.
    static HoverTooltip* of(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_tip();
    void remove_tip();

    QWidget* widget_;
    QString text_;
    QPointer<QLabel> current_;
    bool inside_ = false;
};

} // namespace ozmi
