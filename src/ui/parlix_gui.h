#pragma once

#include "ai/ai_processor.h"
#include "base/log_callback.h"
#include "platform/global_hotkeys.h"
#include "base/version.h"
#include "ui/icon_set.h"

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QUrl>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class QLabel;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace ozmi {

class ClickableLabel;
class ImageFrame;
class LiveLogView;
class RoundedButton;
class SpeechRecognizer;

// The program's main window: a small borderless window on top of all others that never takes the keyboard
// focus from the application being dictated into. It starts and stops listening, switches writing mode, shows
// the live log and the usage counters, hides to a tray icon and answers three global hotkeys. It lays itself
// out on the root window it is given. GUI thread only, except `log_message`, which any thread may call.
class ParlixGUI : public QObject {
    Q_OBJECT

public:
    // Where the usage events go. Each may be left empty.
    struct AnalyticsParts {
        std::function<void(const std::string& state)> track_dictation_button_clicked;
        std::function<void()> track_dictation_hotkey_pressed;
        std::function<void(const std::string& state)> track_writing_mode_toggled;
        std::function<void()> track_open_ai_notes_clicked;
    };

    // The outside world the window works through, made by its owner. Whatever is left empty is the program's own.
    struct Parts {
        AnalyticsParts analytics;
        // The folder whose "icons" folder holds the pictures; empty: beside the program.
        std::filesystem::path resource_folder;
        // The AI processor, which becomes the window's and is stopped before the window goes; none when it could
        // not be made, which its maker has reported.
        std::unique_ptr<AIProcessor> ai_processor;
        // The channel the processor reports through. What it said while it was made waits there, and is shown in
        // its place among the window's own start-up lines; may be null.
        LogCallback* ai_log = nullptr;
        // Required; the window's own from then on.
        std::unique_ptr<GlobalHotkeys> hotkeys;
        // Empty: the user's default web browser.
        std::function<void(const QUrl& url)> open_url;
        // Ends the event loop at the end of quitting; empty: the application's.
        std::function<void()> end_event_loop;
        // Opens the AI Notes window, or shows and raises it when it is open; empty: nothing opens.
        std::function<void(ParlixGUI& gui)> show_details_window;
    };

    static constexpr int window_width = 400;
    static constexpr int INITIAL_HEIGHT = 650;
    static constexpr int INITIAL_X = 20;
    static constexpr int MIN_HEIGHT = 200;

    // Layout of the content column and its rows, in pixels.
    static constexpr int COLUMN_MARGIN_X = 8;
    static constexpr int COLUMN_MARGIN_TOP = 10;
    static constexpr int COLUMN_MARGIN_BOTTOM = 16;
    static constexpr int COLUMN_WIDTH = window_width - 2 * COLUMN_MARGIN_X;
    static constexpr int HEADER_HEIGHT = 36;
    static constexpr int HEADER_GAP = 20;
    static constexpr int STATUS_CARD_HEIGHT = 100;
    static constexpr int STATUS_CARD_GAP = 12;
    static constexpr int NOTES_ROW_HEIGHT = 36;
    static constexpr int NOTES_ROW_GAP = 16;
    static constexpr int TAB_ROW_HEIGHT = 24;
    static constexpr int TAB_ROW_GAP = 12;
    static constexpr int LOG_PANEL_HEIGHT = 200;
    static constexpr int LOG_PANEL_GAP = 12;
    static constexpr int STATS_ROW_HEIGHT = 70;
    static constexpr int STATS_ROW_GAP = 16;
    static constexpr int FOOTER_HEIGHT = 36;
    static constexpr int INDICATOR_DELAY_MS = 100;

    ParlixGUI(QWidget& root, SpeechRecognizer& speech_recognizer, Parts parts);
    // Stops the AI processor's threads first, since they report into this window.
    ~ParlixGUI() override;

    ParlixGUI(const ParlixGUI&) = delete;
    ParlixGUI& operator=(const ParlixGUI&) = delete;

    // Listening control.
    void on_toggle_button_click();
    void on_hotkey_toggle();
    void toggle_listening();
    void start_listening();
    void stop_listening();
    void toggle_writing_mode();

    // Tray, visibility and quitting.
    void setup_system_tray();
    void show_window();
    void minimize_to_tray();
    void toggle_window();
    void clear_log();
    void quit_app();
    void setup_shortcuts();
    void start_ai_processing();
    void add_window_drag();

    // Drawing helpers that both windows use.
    void load_icons();
    void set_window_icon();
    void create_tooltip(QWidget* widget, const QString& text);

    // Panels and the live log.
    void create_widgets();
    // Writes {message} to the file log on the calling thread, then shows it in the live log on the GUI thread,
    // in the order of the calls.
    void log_message(const std::string& message);
    void switch_tab(const std::string& tab_name);
    void toggle_logs_expand();
    void update_window_height();
    // A target that is not a finite number does nothing.
    void apply_window_height(double target_height);
    void init_indicator();
    QWidget* create_stat_card(QWidget* parent, const QString& title, const std::string& value_key);
    QWidget* create_social_icon(QWidget* parent, const std::string& icon_key, const QUrl& url);
    void open_details_screen();

    QWidget* const root;
    SpeechRecognizer& speech_recognizer;
    std::unique_ptr<AIProcessor> ai_processor;
    // The AI Notes window while it exists.
    QPointer<QWidget> details_window;
    bool hidden = false;
    const std::string version = ::ozmi::version();
    QSystemTrayIcon* icon = nullptr;
    QMenu* tray_menu = nullptr;
    std::unique_ptr<GlobalHotkeys> hotkeys;

    IconImages icon_images;
    QPixmap window_icon;
    QPixmap chevron_collapsed;
    QPixmap chevron_expanded;
    QPixmap tray_image;

    QWidget* main_frame = nullptr;
    QWidget* footer_frame = nullptr;
    QWidget* header_frame = nullptr;
    QLabel* move_label = nullptr;
    QLabel* title_label = nullptr;
    QLabel* version_label = nullptr;
    RoundedButton* toggle_button = nullptr;
    ClickableLabel* minimize_button = nullptr;
    RoundedButton* close_button = nullptr;
    ImageFrame* status_card_frame = nullptr;
    RoundedButton* status_pill = nullptr;
    RoundedButton* writing_mode_btn = nullptr;
    RoundedButton* notes_btn = nullptr;
    QWidget* tabs_frame = nullptr;
    ClickableLabel* tab_logs = nullptr;
    ClickableLabel* tab_usage = nullptr;
    ClickableLabel* expand_btn = nullptr;
    QWidget* tab_indicator = nullptr;
    QWidget* log_container_frame = nullptr;
    ImageFrame* log_canvas = nullptr;
    LiveLogView* log_area = nullptr;
    QWidget* stats_frame = nullptr;
    std::map<std::string, QLabel*> usage_labels;
    // The footer's icons in the order shown; a missing picture has none.
    std::vector<QWidget*> social_icons;
    ClickableLabel* powered_label = nullptr;
    std::string current_tab = "logs";
    bool logs_expanded = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _take_ai_processor();
    void _build_header(QWidget* parent);
    void _build_status_card(QWidget* parent);
    void _build_notes_row(QWidget* parent);
    void _build_tab_row(QWidget* parent);
    void _build_log_panel(QWidget* parent);
    void _build_stats_row(QWidget* parent);
    void _build_footer();
    QWidget* _add_row(QWidget* row, int gap_below);
    void _place_tabs();
    void _show_pending_messages();
    void _show_message(const std::string& message);
    void _read_usage_block(const std::string& message);
    void _reset_log_area();
    void _open_url(const QUrl& url);
    void _track(const std::function<void(const std::string&)>& hook, const std::string& state);

    Parts parts_;
    // Rows that come and go are wrapped with their gap, so that hiding a row hides its gap too.
    std::map<QWidget*, QWidget*> row_holders_;
    std::optional<QPoint> drag_origin_;
    // Messages handed over by other threads, shown in arrival order before any later message.
    std::mutex pending_mutex_;
    std::deque<std::string> pending_messages_;
};

} // namespace ozmi
