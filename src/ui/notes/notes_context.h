#pragma once

#include "base/clock.h"
#include "ui/icon_set.h"

#include <QImage>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace ozmi {

class Database;

// What the three tabs of one notes window share: the store, the clock, the main window's pictures and the one
// date filter that all tabs obey.
struct NotesContext {
    Database* database = nullptr;
    // The main window's icon set; the empty-state drawing is kept in it.
    IconImages* icon_images = nullptr;
    const Clock* clock = &Clock::system();
    std::function<void(QWidget* widget, const QString& text)> create_tooltip;
    std::function<QImage()> draw_empty_state;
    // Nothing, or one day as "YYYY-MM-DD". Only the date picker sets it and nothing clears it: closing the window
    // is the way back to every date.
    std::optional<std::string> log_date_filter;
};

} // namespace ozmi
