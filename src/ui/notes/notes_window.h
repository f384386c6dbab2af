#pragma once

#include "base/clock.h"
#include "ui/icon_set.h"
#include "ui/notes/calendar_overlay.h"
#include "ui/notes/notes_context.h"

#include <QPointer>
#include <QRect>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace ozmi {

class ActionTab;
class Database;
class ParlixGUI;
class RecordsTab;
class RoundedButton;
class TaskTab;

// The AI Notes window: borderless and on top, 600 px wide, beside the main window. Three tabs over the store:
// SUMMARY (`task`), TASK (`action`) and DICTATION (`logs`), ten items a page, all under one date filter that the
// header's calendar sets. Every store call runs on the GUI thread, as the user waits for the page anyway.
class NotesWindow : public QWidget {
    Q_OBJECT

public:
    // What the window works with. Whatever is left empty is the program's own.
    struct Parts {
        // Required; outlives the window.
        Database* database = nullptr;
        // The main window's icon set ("details", "calendar", the three footer icons); the empty-state drawing is
        // added to it. Null: the window has no pictures.
        IconImages* icon_images = nullptr;
        const Clock* clock = &Clock::system();
        // Empty: the default web browser.
        std::function<void(const QUrl& url)> open_url;
        // Empty: the program's hover tip.
        std::function<void(QWidget* widget, const QString& text)> create_tooltip;
        // Empty: the clipboard drawing.
        std::function<QImage()> draw_empty_state;
        // Called when the close button takes the window away.
        std::function<void()> on_closed;
    };

    static constexpr int WINDOW_WIDTH = 600;
    static constexpr int MIN_HEIGHT = 700;
    static constexpr double MAX_SCREEN_SHARE = 0.8;
    static constexpr int GAP = 20;
    static constexpr int FIRST_ENFORCE_MS = 10;
    static constexpr int SECOND_ENFORCE_MS = 50;
    static constexpr int HEADER_HEIGHT = 50;
    static constexpr int FOOTER_HEIGHT = 36;
    static constexpr int FRAME_MARGIN = 8;
    static constexpr int SIDE_MARGIN = 12;
    static constexpr int RECORDS_REFRESH_DELAY_MS = 100;
    static constexpr int CALENDAR_GAP = 80;

    // Where the window goes beside a main window at {main} on a screen of {screen}: to the right, else to the
    // left, else centred; as tall as the main window but at least 700 px and at most 80 % of the screen; kept
    // 20 px above the screen's bottom edge and never above its top.
    static QRect compute_geometry(const QRect& main, const QSize& screen);

    // Builds the window hidden; `open` places and shows it.
    NotesWindow(Parts parts, QWidget* owner = nullptr);
    ~NotesWindow() override;

    // Applies {geometry}, shows the window, loads every tab's first page and selects SUMMARY. The geometry is
    // applied again 10 ms and 50 ms later, as window managers like to move a new window once it is mapped.
    void open(const QRect& geometry);
    void enforce_position();

    // Selects {tab} ("task", "action" or "logs") and reloads its page 1, even when it was selected already.
    void switch_tab(const std::string& tab);
    void load_task_page(int page);
    void load_action_page(int page);
    void load_log_page(int page);

    // Opens the date picker, or closes it when it is open.
    void open_calendar();
    // Makes {date} the filter of every tab, shows it in the header and reloads the current tab from page 1.
    void on_date_selected(QDate date);
    void close_overlay();
    // What the close button does: the window goes, and with it the picker and the filter.
    void close_window();

    // The local date of the window's clock.
    QDate today() const;
    const std::optional<std::string>& log_date_filter() const { return context_.log_date_filter; }
    const QRect& target_geometry() const { return geometry_; }

    std::string current_tab = "task";
    TaskTab* task_tab = nullptr;
    ActionTab* action_tab = nullptr;
    RecordsTab* records_tab = nullptr;
    QLabel* date_label = nullptr;
    QWidget* header = nullptr;
    QWidget* calendar_button = nullptr;
    RoundedButton* close_button = nullptr;
    RoundedButton* tab_task = nullptr;
    RoundedButton* tab_action = nullptr;
    RoundedButton* tab_logs = nullptr;
    QWidget* footer = nullptr;
    std::vector<QWidget*> social_icons;
    QLabel* powered_label = nullptr;
    QPointer<CalendarOverlay> calendar_overlay;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* build_header(QWidget* parent);
    QWidget* build_tab_bar(QWidget* parent);
    QWidget* build_footer();
    void restyle_tabs();
    void schedule_records_refresh();
    void open_url(const QUrl& url);
    void add_tooltip(QWidget* widget, const QString& text);

    Parts parts_;
    IconImages own_icons_;
    NotesContext context_;
    QRect geometry_;
    std::optional<QPoint> drag_last_;
    std::vector<QObject*> drag_handles_;
    QWidget* calendar_icon_ = nullptr;
    bool closed_ = false;
};

// Opens the notes window beside {main_window}, or shows and raises the one in {details_window}, which keeps its
// tab, pages and filter. The new window is kept in {details_window}, which the close button clears; both must
// outlive the window.
NotesWindow* open_notes_window(QPointer<QWidget>& details_window, QWidget& main_window, NotesWindow::Parts parts);

// The same for the program's main window, over {database}: the window's icon set and its hover tips.
void show_details_window(ParlixGUI& gui, Database& database);

} // namespace ozmi
