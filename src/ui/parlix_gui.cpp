#include "ui/parlix_gui.h"

#include "base/console.h"
#include "dictation/speech_recognizer.h"
#include "base/logger.h"
#include "platform/desktop_opener.h"
#include "platform/thread_check.h"
#include "ui/clickable_label.h"
#include "ui/hover_tooltip.h"
#include "ui/rounded_button.h"
#include "ui/style.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <cmath>

namespace ozmi {

namespace {

int floor_half(int value) {
    return static_cast<int>(std::floor(value / 2.0));
}

} // namespace

ParlixGUI::ParlixGUI(QWidget& root_window, SpeechRecognizer& engine, Parts parts)
    : QObject(&root_window), root(&root_window), speech_recognizer(engine), parts_(std::move(parts)) {
    setObjectName(QStringLiteral("parlix_gui"));
    root->setWindowTitle(QStringLiteral("Parlix"));

    const QRect screen = root->screen() != nullptr ? root->screen()->geometry() : QRect(0, 0, 1920, 1080);
    root->resize(window_width, INITIAL_HEIGHT);
    root->move(INITIAL_X, floor_half(screen.height() - INITIAL_HEIGHT));
    set_background(root, COLOR_BG);

    // Borderless and on top, and never focused: the user dictates into another application, which must keep
    // the keyboard while this window is shown, clicked or restored.
    root->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::WindowDoesNotAcceptFocus);
    root->setAttribute(Qt::WA_ShowWithoutActivating);
    root->setFixedSize(window_width, INITIAL_HEIGHT);

    hidden = false;
    load_icons();
    set_window_icon();
    create_widgets();

    _take_ai_processor();
    add_window_drag();
    setup_system_tray();
    setup_shortcuts();

    // The engine starts with writing mode off and the user expects to dictate straight away: every start of
    // the program switches it on. It is deliberately not remembered between runs.
    toggle_writing_mode();

    start_ai_processing();
    root->show();
}

void ParlixGUI::_take_ai_processor() {
    // A processor that cannot work says why while it is made (the key is missing, the client failed); the window
    // then has nothing to add.
    const bool explained = parts_.ai_log && parts_.ai_log->pending_count() > 0;
    if (parts_.ai_log)
        parts_.ai_log->attach([this](const std::string& message) { log_message(message); });
    ai_processor = std::move(parts_.ai_processor);
    if (ai_processor && ai_processor->is_available())
        log_message("AI processing enabled");
    else if (ai_processor && !explained)
        log_message("AI processing is not available");
}

ParlixGUI::~ParlixGUI() {
    // Its threads report through log_message; they must be gone before this object is.
    ai_processor.reset();
    if (parts_.ai_log)
        parts_.ai_log->attach({});
    if (hotkeys)
        hotkeys->remove_all_hotkeys();
    delete icon;
    delete tray_menu;
}

void ParlixGUI::_track(const std::function<void(const std::string&)>& hook, const std::string& state) {
    if (hook)
        hook(state);
}

void ParlixGUI::on_toggle_button_click() {
    // The state names the action about to happen, so it is read before the toggle.
    _track(parts_.analytics.track_dictation_button_clicked, speech_recognizer.running ? "stop" : "start");
    toggle_listening();
}

void ParlixGUI::on_hotkey_toggle() {
    if (parts_.analytics.track_dictation_hotkey_pressed)
        parts_.analytics.track_dictation_hotkey_pressed();
    toggle_listening();
}

void ParlixGUI::toggle_listening() {
    assert_gui_thread();
    // The engine's flag decides, not the button: after the engine has given up reconnecting on its own, the
    // window still shows Listening and the next toggle starts again.
    if (speech_recognizer.running)
        stop_listening();
    else
        start_listening();
}

void ParlixGUI::start_listening() {
    _reset_log_area();
    toggle_button->config({.text = QStringLiteral("Stop"), .bg = COLOR_RED});
    status_pill->config({.text = QStringLiteral("Active Listening"), .fg = COLOR_ACCENT, .bg = COLOR_PILL_LISTENING});
    try {
        speech_recognizer.start();
    } catch (const std::exception& error) {
        log_message(std::string("Error starting recognition: ") + error.what());
        toggle_button->config({.text = QStringLiteral("Start"), .bg = COLOR_ACCENT});
        status_pill->config({.text = QStringLiteral("Error"), .fg = COLOR_WHITE, .bg = COLOR_RED});
    }
}

void ParlixGUI::stop_listening() {
    speech_recognizer.stop();
    toggle_button->config({.text = QStringLiteral("Start"), .bg = COLOR_ACCENT});
    status_pill->config({.text = QStringLiteral("Ready"), .fg = COLOR_TEXT_DIM, .bg = COLOR_PILL_READY});
}

void ParlixGUI::toggle_writing_mode() {
    assert_gui_thread();
    const bool enabled = !speech_recognizer.writing_enabled;
    speech_recognizer.writing_enabled = enabled;
    _track(parts_.analytics.track_writing_mode_toggled, enabled ? "enabled" : "disabled");
    if (enabled) {
        writing_mode_btn->config({.text = QStringLiteral("Disable writing mode"), .fg = COLOR_WHITE, .bg = COLOR_RED});
        log_message("Writing mode enabled");
    } else {
        writing_mode_btn->config(
            {.text = QStringLiteral("Enable writing mode"), .fg = COLOR_BLACK, .bg = COLOR_ACCENT});
        log_message("Writing mode disabled");
    }
}

void ParlixGUI::setup_system_tray() {
    tray_image = QPixmap::fromImage(draw_tray_image());
    tray_menu = new QMenu();
    tray_menu->setObjectName(QStringLiteral("tray_menu"));
    const auto add = [this](const char* text, void (ParlixGUI::*action)()) {
        QAction* entry = tray_menu->addAction(QString::fromUtf8(text));
        connect(entry, &QAction::triggered, this, [this, action] { (this->*action)(); });
    };
    add("Restore Window (Ctrl+Alt+M)", &ParlixGUI::show_window);
    add("Start/Stop (Ctrl+Alt+S)", &ParlixGUI::toggle_listening);
    add("Clear Log", &ParlixGUI::clear_log);
    add("Exit (Ctrl+Alt+X)", &ParlixGUI::quit_app);

    icon = new QSystemTrayIcon(QIcon(tray_image));
    icon->setObjectName(QStringLiteral("parlix"));
    icon->setToolTip(QStringLiteral("Parlix (Right-click to restore)"));
    icon->setContextMenu(tray_menu);
    // No menu entry is the default; a plain click on the icon brings the window back, as users expect.
    connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            show_window();
    });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        print_line("The desktop has no system tray; Ctrl+Alt+M restores a hidden window");
    icon->show();
}

void ParlixGUI::show_window() {
    hidden = false;
    root->show();
    root->raise();
    const QRect screen = root->screen() != nullptr ? root->screen()->geometry() : QRect(0, 0, 1920, 1080);
    const int x = std::max(std::min(root->x(), screen.width() - root->width()), 0);
    const int y = std::max(std::min(root->y(), screen.height() - root->height()), 0);
    root->move(x, y);
}

void ParlixGUI::minimize_to_tray() {
    hidden = true;
    root->hide();
    if (icon != nullptr)
        icon->showMessage(QStringLiteral("Right-click the tray icon to restore"),
                          QStringLiteral("Parlix minimized to tray"));
}

void ParlixGUI::toggle_window() {
    assert_gui_thread();
    if (hidden)
        show_window();
    else
        minimize_to_tray();
}

void ParlixGUI::clear_log() {
    _reset_log_area();
    log_message("Log cleared");
}

void ParlixGUI::quit_app() {
    assert_gui_thread();
    if (speech_recognizer.running)
        speech_recognizer.stop();
    if (ai_processor)
        ai_processor->stop_scheduler();
    try {
        if (hotkeys)
            hotkeys->remove_all_hotkeys();
    } catch (...) {
        // Quitting goes on whatever the desktop says about the grabs.
    }
    if (icon != nullptr)
        icon->hide();
    if (parts_.end_event_loop)
        parts_.end_event_loop();
    else
        QCoreApplication::quit();
}

void ParlixGUI::setup_shortcuts() {
    try {
        hotkeys = std::move(parts_.hotkeys);
        if (!hotkeys)
            throw HotkeyError("no hotkeys were given to the window");
        hotkeys->add_hotkey({.ctrl = true, .alt = true, .key = 's'}, [this] { on_hotkey_toggle(); });
        hotkeys->add_hotkey({.ctrl = true, .alt = true, .key = 'm'}, [this] { toggle_window(); });
        hotkeys->add_hotkey({.ctrl = true, .alt = true, .key = 'x'}, [this] { quit_app(); });
    } catch (const std::exception& error) {
        log_message(std::string("Could not register shortcuts: ") + error.what());
        return;
    }
    log_message("Keyboard shortcuts enabled:");
    log_message("Ctrl+Alt+S: Start/Stop");
    log_message("Ctrl+Alt+M: Minimize/Restore");
    log_message("Ctrl+Alt+X: Exit");
}

void ParlixGUI::start_ai_processing() {
    if (!ai_processor || !ai_processor->is_available())
        return;
    // Its own thread; failures come back as "Error checking missed runs: {e}" through log_message.
    ai_processor->start_missed_run_check();
    ai_processor->start_scheduler();
    ai_processor->log_schedule_info();
    log_message("AI processing runs every 3 hours at: 12 AM, 3 AM, 6 AM, 9 AM, 12 PM, 3 PM, 6 PM, 9 PM");
}

void ParlixGUI::add_window_drag() {
    root->installEventFilter(this);
    for (QWidget* widget : root->findChildren<QWidget*>())
        widget->installEventFilter(this);
}

bool ParlixGUI::eventFilter(QObject* watched, QEvent* event) {
    // Dragging works from every control, buttons included. Global positions keep it steady whichever
    // widget the press ends up reported to.
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton && !drag_origin_)
            drag_origin_ = press->globalPosition().toPoint() - root->pos();
        break;
    }
    case QEvent::MouseMove: {
        const auto* move = static_cast<QMouseEvent*>(event);
        if (drag_origin_ && (move->buttons() & Qt::LeftButton))
            root->move(move->globalPosition().toPoint() - *drag_origin_);
        break;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            drag_origin_.reset();
        break;
    case QEvent::Hide:
        // A press that hides the window ("—", or Ctrl+Alt+M while the button is held) never sees its release,
        // which goes to whatever lies beneath; a stale origin would make the first drag after a restore jump.
        if (watched == root)
            drag_origin_.reset();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void ParlixGUI::load_icons() {
    const auto folder = parts_.resource_folder.empty() ? default_resource_folder() : parts_.resource_folder;
    icon_images = load_icon_images(folder / "icons");
    chevron_collapsed = QPixmap::fromImage(draw_chevron(false));
    chevron_expanded = QPixmap::fromImage(draw_chevron(true));
}

void ParlixGUI::set_window_icon() {
    try {
        const auto folder = parts_.resource_folder.empty() ? default_resource_folder() : parts_.resource_folder;
        const auto path = folder / "icons" / "logo.png";
        std::error_code ignored;
        if (!std::filesystem::exists(path, ignored))
            return;
        try {
            window_icon = QPixmap::fromImage(open_image(path));
            QApplication::setWindowIcon(QIcon(window_icon));
        } catch (const std::exception& error) {
            window_icon = QPixmap();
            print_line(std::string("Warning: Could not set window icon: ") + error.what());
        }
    } catch (const std::exception& error) {
        print_line(std::string("Warning: Error setting window icon: ") + error.what());
    }
}

void ParlixGUI::create_tooltip(QWidget* widget, const QString& text) {
    new HoverTooltip(widget, text);
}

void ParlixGUI::open_details_screen() {
    if (parts_.analytics.track_open_ai_notes_clicked)
        parts_.analytics.track_open_ai_notes_clicked();
    if (parts_.show_details_window)
        parts_.show_details_window(*this);
}

void ParlixGUI::_open_url(const QUrl& url) {
    if (parts_.open_url)
        parts_.open_url(url);
    else
        // Not QDesktopServices: the browser it starts would inherit the service keys from this process.
        open_with_desktop(system_tool_runner(), url.toString(QUrl::FullyEncoded).toStdString());
}

} // namespace ozmi
