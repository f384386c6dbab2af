#include "ui/notes/notes_window.h"

#include "base/console.h"
#include "platform/desktop_opener.h"
#include "ui/clickable_label.h"
#include "ui/graphics_helper.h"
#include "ui/hover_tooltip.h"
#include "ui/image_frame.h"
#include "ui/notes/action_tab.h"
#include "ui/notes/empty_state.h"
#include "ui/notes/records_tab.h"
#include "ui/notes/task_tab.h"
#include "ui/parlix_gui.h"
#include "ui/rounded_button.h"
#include "ui/style.h"
#include "ui/web_addresses.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <exception>

namespace ozmi {

namespace {

constexpr FontSpec TITLE_FONT{UI_FONT_FAMILY, 14, true};
constexpr FontSpec LOGO_GLYPH_FONT{UI_FONT_FAMILY, 14, false};
constexpr FontSpec DATE_FONT{UI_FONT_FAMILY, 10, false};
constexpr FontSpec CLOSE_FONT{UI_FONT_FAMILY, 12, true};
constexpr FontSpec TAB_FONT{UI_FONT_FAMILY, 9, false};
constexpr FontSpec TAB_SELECTED_FONT{UI_FONT_FAMILY, 9, true};
constexpr FontSpec FOOTER_FONT{UI_FONT_FAMILY, 8, false};
constexpr const char* TAB_BAR = COLOR_CARD;
constexpr const char* SEPARATOR = NOTES_PANEL;
constexpr int TAB_WIDTH = 120;
constexpr int TAB_HEIGHT = 32;
constexpr int TAB_PAD = 2;
constexpr int BUTTON_SIZE = 32;
constexpr int BUTTON_RADIUS = 8;

// Null stands both for a missing key and for an entry without a picture, so callers need one test
// before they fall back. The result points into the map and is valid only while that entry stays
// in place.
const QPixmap* icon(const IconImages& icons, const char* key) {
    const auto found = icons.find(key);
    return found != icons.end() && found->second ? &*found->second : nullptr;
}

// The builders create {inner} under the frame; here it moves under the new holder, which {parent}
// owns and deletes with everything inside.
QWidget* with_margins(QWidget* parent, QWidget* inner, int left, int top, int right, int bottom) {
    auto* holder = new QWidget(parent);
    set_background(holder, COLOR_BG);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    inner->setParent(holder);
    layout->addWidget(inner);
    return holder;
}

} // namespace

// Example: a main window of 800 x 600 at (100, 100) on a 1920 x 1080 screen gives height min(864,
// max(600, 700)) = 700 and x = 100 + 800 + 20 = 920. Since 920 + 600 fits into 1920, the result is
// (920, 100, 600, 700).
QRect NotesWindow::compute_geometry(const QRect& main, const QSize& screen) {
    const int width = WINDOW_WIDTH;
    // The screen share wins over the minimum height: on a 768 px high screen the result is 614,
    // although MIN_HEIGHT asks for 700.
    const int height = std::min(static_cast<int>(screen.height() * MAX_SCREEN_SHARE), std::max(main.height(), MIN_HEIGHT));
    int x = main.x() + main.width() + GAP;
    int y = main.y();
    if (x + width > screen.width()) {
        // With the main window at x = 1000 and 800 wide, the right side would end at 2420, so x
        // becomes 1000 - 600 - 20 = 380. At x = 300 and 1500 wide the left side gives -320, and
        // the window is centred at (1920 - 600) / 2 = 660, over the main window.
        x = main.x() - width - GAP;
        if (x < 0)
            x = (screen.width() - width) / 2;
    }
    if (y + height > screen.height())
        y = screen.height() - height - GAP;
    // The height limit leaves a fifth of the screen free, so the lift above gives a negative y
    // only on screens under 100 px. Otherwise this catches a main window that starts above the top
    // edge.
    if (y < 0)
        y = GAP;
    return {x, y, width, height};
}

// {parts} is moved into `parts_` before the body runs, so everything below reads `parts_` and not
// the emptied argument.
NotesWindow::NotesWindow(Parts parts, QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), parts_(std::move(parts)) {
    setObjectName(QStringLiteral("notes_window"));
    setWindowTitle(QStringLiteral("Speech Records"));
    set_background(this, COLOR_BG);
    // The context has to be filled before the builders run: `build_header` looks up icons and
    // calls `today`, which reads the clock, and the tabs are constructed from it.
    context_.database = parts_.database;
    // The window's own empty set keeps the pointer non-null. Header and footer lookups then find
    // nothing: the logo becomes a glyph, and the calendar button and the footer icons are left
    // out.
    context_.icon_images = parts_.icon_images != nullptr ? parts_.icon_images : &own_icons_;
    context_.clock = parts_.clock != nullptr ? parts_.clock : &Clock::system();
    // Tabs get their tips through `add_tooltip`, so the choice between the caller's tooltip and
    // the built-in one is made in a single place.
    context_.create_tooltip = [this](QWidget* widget, const QString& text) { add_tooltip(widget, text); };
    context_.draw_empty_state =
        parts_.draw_empty_state ? parts_.draw_empty_state : std::function<QImage()>(draw_empty_state_illustration);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("notes_frame"));
    set_background(frame, COLOR_BG);
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(FRAME_MARGIN, FRAME_MARGIN, FRAME_MARGIN, FRAME_MARGIN);
    frame_layout->setSpacing(0);

    frame_layout->addWidget(with_margins(frame, build_header(frame), SIDE_MARGIN, 8, SIDE_MARGIN, 12));
    frame_layout->addWidget(with_margins(frame, build_tab_bar(frame), SIDE_MARGIN, 0, SIDE_MARGIN, 8));
    auto* separator = new QWidget(frame);
    separator->setFixedHeight(1);
    set_background(separator, SEPARATOR);
    frame_layout->addWidget(with_margins(frame, separator, SIDE_MARGIN, 0, SIDE_MARGIN, 0));

    auto* content = new QWidget(frame);
    content->setObjectName(QStringLiteral("notes_content"));
    set_background(content, COLOR_BG);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(SIDE_MARGIN, 8, SIDE_MARGIN, 8);
    content_layout->setSpacing(0);
    task_tab = new TaskTab(content, context_);
    action_tab = new ActionTab(content, context_);
    records_tab = new RecordsTab(content, context_);
    // All three tabs share one layout. A hidden widget takes no room in a Qt layout, so the
    // visible tab gets the whole content area and switching is only a matter of visibility.
    for (QWidget* tab : std::initializer_list<QWidget*>{task_tab, action_tab, records_tab})
        content_layout->addWidget(tab);
    action_tab->hide();
    records_tab->hide();
    frame_layout->addWidget(content, 1);

    layout->addWidget(frame, 1);
    // The footer is added outside the frame, so it spans the full window width without the frame's
    // margin.
    layout->addWidget(build_footer());
    // `make_tab` creates the buttons unselected; this highlights the one that matches the initial
    // `current_tab`, whose page is the one left visible above.
    restyle_tabs();
}

NotesWindow::~NotesWindow() = default;

QWidget* NotesWindow::build_header(QWidget* parent) {
    header = new QWidget(parent);
    header->setObjectName(QStringLiteral("notes_header"));
    header->setFixedHeight(HEADER_HEIGHT);
    set_background(header, COLOR_BG);
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* left = new QWidget(header);
    set_background(left, COLOR_BG);
    auto* left_layout = new QHBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);
    QLabel* logo = nullptr;
    if (const QPixmap* picture = icon(*context_.icon_images, "details")) {
        logo = new QLabel(left);
        logo->setPixmap(*picture);
    } else {
        logo = make_label(left, QStringLiteral("🧠"), LOGO_GLYPH_FONT, COLOR_TEXT_WHITE, COLOR_BG);
    }
    logo->setObjectName(QStringLiteral("notes_logo"));
    left_layout->addWidget(logo);
    left_layout->addSpacing(8);
    QLabel* title = make_label(left, QStringLiteral("AI Notes"), TITLE_FONT, COLOR_ACCENT, COLOR_BG);
    title->setObjectName(QStringLiteral("notes_title"));
    left_layout->addWidget(title);
    layout->addWidget(left);

    // Only the label is set here. The filter in `context_` is written by `on_date_selected`, so
    // the text shown at first is no sign of an active filter. The stretch of 1 gives the label the
    // spare width and keeps the buttons at the right edge.
    date_label = make_label(header, today().toString(QStringLiteral("yyyy-MM-dd")), DATE_FONT, COLOR_TEXT_GREY, COLOR_BG);
    date_label->setObjectName(QStringLiteral("date_label"));
    date_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(date_label, 1);

    // Without the picture there is no calendar button at all; `calendar_button` and
    // `calendar_icon_` stay null, and `eventFilter` copes with that.
    if (const QPixmap* picture = icon(*context_.icon_images, "calendar")) {
        auto* square = new ImageFrame(
            header, GraphicsHelper::create_rounded_rect_image(BUTTON_SIZE, BUTTON_SIZE, BUTTON_RADIUS, COLOR_CARD),
            COLOR_CARD, COLOR_BG);
        square->setObjectName(QStringLiteral("calendar_button"));
        square->setCursor(Qt::PointingHandCursor);
        auto* square_layout = new QHBoxLayout(square);
        square_layout->setContentsMargins(0, 0, 0, 0);
        auto* picture_label = new QLabel(square);
        picture_label->setPixmap(*picture);
        picture_label->setAlignment(Qt::AlignCenter);
        picture_label->setCursor(Qt::PointingHandCursor);
        square_layout->addWidget(picture_label);
        // The picture covers part of the square and gets the mouse events there first, so both
        // widgets need the filter for a press anywhere on the button to count.
        square->installEventFilter(this);
        picture_label->installEventFilter(this);
        calendar_button = square;
        calendar_icon_ = picture_label;
        add_tooltip(square, QStringLiteral("Select Date"));
        layout->addWidget(square);
        layout->addSpacing(CALENDAR_GAP);
    }

    close_button = new RoundedButton(header, BUTTON_SIZE, BUTTON_SIZE, BUTTON_RADIUS, COLOR_RED, COLOR_WHITE,
                                     QStringLiteral("✕"), [this] { close_window(); }, CLOSE_FONT.font());
    close_button->setObjectName(QStringLiteral("notes_close"));
    layout->addWidget(close_button);

    // The window has no title bar; these parts of the header move it.
    drag_handles_ = {header, left, logo, title, date_label};
    // Mouse events go to the child under the cursor, so a filter on the header alone would not see
    // each of them first. `eventFilter` uses the same list to tell drag handles from other watched
    // objects.
    for (QObject* handle : drag_handles_)
        handle->installEventFilter(this);
    return header;
}

// Sets the three button pointers that `restyle_tabs` uses without a null test, so it has to run
// before the first restyle.
QWidget* NotesWindow::build_tab_bar(QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("tab_bar"));
    set_background(bar, TAB_BAR);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(TAB_PAD, TAB_PAD, TAB_PAD, TAB_PAD);
    layout->setSpacing(2 * TAB_PAD);
    // Each button sits centred in a holder with stretch 1, so the bar is split into equal thirds
    // while the buttons keep their fixed width. The click handler copies {tab}, because the
    // argument is gone by the time of a click.
    auto make_tab = [&](const char* label, const char* name, const std::string& tab) {
        auto* third = new QWidget(bar);
        set_background(third, TAB_BAR);
        auto* third_layout = new QHBoxLayout(third);
        third_layout->setContentsMargins(0, 0, 0, 0);
        auto* button = new RoundedButton(third, TAB_WIDTH, TAB_HEIGHT, BUTTON_RADIUS, TAB_BAR, COLOR_TEXT_GREY,
                                         QString::fromUtf8(label), [this, tab] { switch_tab(tab); }, TAB_FONT.font());
        button->setObjectName(QString::fromLatin1(name));
        third_layout->addWidget(button, 0, Qt::AlignCenter);
        layout->addWidget(third, 1);
        return button;
    };
    tab_task = make_tab("SUMMARY", "tab_task", "task");
    tab_action = make_tab("TASK", "tab_action", "action");
    tab_logs = make_tab("DICTATION", "tab_logs", "logs");
    return bar;
}

QWidget* NotesWindow::build_footer() {
    footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("notes_footer"));
    footer->setFixedHeight(FOOTER_HEIGHT);
    set_background(footer, COLOR_FOOTER);
    auto* layout = new QHBoxLayout(footer);
    layout->setContentsMargins(0, 0, 12, 0);
    layout->setSpacing(0);
    for (const auto& [key, address] : SOCIAL_LINKS) {
        // A link without a picture is skipped, so `social_icons` can be shorter than SOCIAL_LINKS
        // and an index into one does not fit the other.
        const QPixmap* picture = icon(*context_.icon_images, key);
        if (picture == nullptr)
            continue;
        auto* frame = new QWidget(footer);
        frame->setObjectName(QStringLiteral("footer_%1").arg(QLatin1String(key)));
        set_background(frame, COLOR_FOOTER);
        auto* frame_layout = new QHBoxLayout(frame);
        frame_layout->setContentsMargins(6, 0, 6, 0);
        auto* label = new ClickableLabel(frame);
        label->setPixmap(*picture);
        set_background(label, COLOR_FOOTER);
        frame_layout->addWidget(label);
        const QUrl url(QString::fromLatin1(address));
        label->on_click = [this, url] { open_url(url); };
        // The label paints a background of its own, so both widgets must change colour for the
        // hover to look like one area. The raw pointers hold because the label owns the handler
        // and is itself a child of the frame.
        label->on_enter = [frame, label] {
            set_background(frame, COLOR_EDGE);
            set_background(label, COLOR_EDGE);
        };
        label->on_leave = [frame, label] {
            set_background(frame, COLOR_FOOTER);
            set_background(label, COLOR_FOOTER);
        };
        layout->addWidget(frame);
        social_icons.push_back(frame);
    }
    layout->addStretch(1);
    auto* powered = new ClickableLabel(footer, QStringLiteral("Powered by Orvande"));
    powered->setObjectName(QStringLiteral("powered_label"));
    powered->set_look(COLOR_TEXT_DIM, COLOR_FOOTER, FOOTER_FONT);
    powered->on_click = [this] { open_url(QUrl(QString::fromLatin1(MAKER_URL))); };
    powered->on_enter = [powered] { powered->set_look(COLOR_ACCENT, COLOR_FOOTER, FOOTER_FONT); };
    powered->on_leave = [powered] { powered->set_look(COLOR_TEXT_DIM, COLOR_FOOTER, FOOTER_FONT); };
    powered_label = powered;
    layout->addWidget(powered);
    return footer;
}

// Meant for a newly built window: it stores the target rectangle, shows the window and then reads
// the pages, ending on SUMMARY.
void NotesWindow::open(const QRect& geometry) {
    geometry_ = geometry;
    // The fixed size keeps the layout and the user from resizing the window; `setGeometry` then
    // adds the position.
    setFixedSize(geometry_.size());
    setGeometry(geometry_);
    show();
    // With `this` as context object Qt drops a pending timer when the window is destroyed. The
    // time between closing and destruction is covered by the `closed_` test in `enforce_position`.
    QTimer::singleShot(FIRST_ENFORCE_MS, this, [this] { enforce_position(); });
    QTimer::singleShot(SECOND_ENFORCE_MS, this, [this] { enforce_position(); });
    load_task_page(1);
    load_action_page(1);
    records_tab->refresh_records();
    switch_tab("task");
}

// Returns the window to the rectangle given to `open`. Dragging does not update `geometry_`, so a
// later call would undo a move made by the user.
void NotesWindow::enforce_position() {
    if (closed_)
        return;
    setGeometry(geometry_);
}

// Restyles all three buttons from `current_tab`, so no earlier selection has to be remembered.
void NotesWindow::restyle_tabs() {
    const std::pair<RoundedButton*, const char*> tabs[] = {{tab_task, "task"}, {tab_action, "action"}, {tab_logs, "logs"}};
    for (const auto& [button, name] : tabs) {
        const bool selected = current_tab == name;
        button->config({.fg = selected ? COLOR_BLACK : COLOR_TEXT_GREY,
                        .bg = selected ? COLOR_ACCENT : TAB_BAR,
                        .font = selected ? TAB_SELECTED_FONT.font() : TAB_FONT.font()});
    }
}

// {tab} must be one of the three known names: any other text would load the records page and leave
// all three tabs hidden. It may refer to `current_tab` itself, as in `on_date_selected`; the
// self-assignment leaves the string as it is.
void NotesWindow::switch_tab(const std::string& tab) {
    current_tab = tab;
    restyle_tabs();
    if (tab == "task")
        load_task_page(1);
    else if (tab == "action")
        load_action_page(1);
    else
        load_log_page(1);
    // Visibility changes after the load, so the tab comes up with its new page and not with the
    // old one.
    task_tab->setVisible(tab == "task");
    action_tab->setVisible(tab == "action");
    records_tab->setVisible(tab == "logs");
}

void NotesWindow::load_task_page(int page) { task_tab->load_task_page(page); }
void NotesWindow::load_action_page(int page) { action_tab->load_action_page(page); }
void NotesWindow::load_log_page(int page) { records_tab->load_log_page(page); }

// `std::tm` counts years from 1900 and months from 0: the fields 124, 0 and 5 become 2024-01-05.
// `localtime_r` fills the local buffer instead of the shared one that `localtime` returns.
QDate NotesWindow::today() const {
    const std::time_t now = std::chrono::system_clock::to_time_t(context_.clock->now());
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// Works as a toggle. `calendar_overlay` is a QPointer, so it also reads as empty once the overlay
// has been destroyed in some other way.
void NotesWindow::open_calendar() {
    if (calendar_overlay) {
        close_overlay();
        return;
    }
    calendar_overlay = new CalendarOverlay(
        this, today(), [this](QDate date) { on_date_selected(date); }, [this] { close_overlay(); });
}

void NotesWindow::on_date_selected(QDate date) {
    try {
        if (!date.isValid())
            throw std::invalid_argument("the calendar gave no valid day");
        const QString text = date.toString(QStringLiteral("yyyy-MM-dd"));
        date_label->setText(text);
        context_.log_date_filter = text.toStdString();
        switch_tab(current_tab);
        close_overlay();
    } catch (const std::exception& error) {
        print_line(std::string("Error selecting date: ") + error.what());
    }
}

void NotesWindow::close_overlay() {
    if (!calendar_overlay)
        return;
    // The overlay may be closing from inside its own calendar's click.
    calendar_overlay->hide();
    calendar_overlay->deleteLater();
    // The object lives until the event loop runs, and the QPointer would stay set until then.
    // Clearing it now lets the next calendar click build a new overlay instead of closing the old
    // one again.
    calendar_overlay.clear();
}

void NotesWindow::close_window() {
    if (closed_)
        return;
    // Set before the callback runs, so a second call made from inside `on_closed` returns at once
    // and the callback fires a single time.
    closed_ = true;
    close_overlay();
    // The handler from `open_notes_window` empties the caller's pointer here. Otherwise a request
    // to open the window before its deletion would bring this dying one back.
    if (parts_.on_closed)
        parts_.on_closed();
    hide();
    // The close button that called this is still on the stack.
    deleteLater();
}

void NotesWindow::open_url(const QUrl& url) {
    if (parts_.open_url)
        parts_.open_url(url);
    else
        // Not QDesktopServices: the browser it starts would inherit the service keys from this process.
        open_with_desktop(system_tool_runner(), url.toString(QUrl::FullyEncoded).toStdString());
}

void NotesWindow::add_tooltip(QWidget* widget, const QString& text) {
    if (parts_.create_tooltip)
        parts_.create_tooltip(widget, text);
    else
        new HoverTooltip(widget, text);
}

// Serves two groups of watched widgets: the calendar button with its picture, and the drag
// handles. Events of other objects are passed on untouched.
bool NotesWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == calendar_button || (calendar_icon_ != nullptr && watched == calendar_icon_)) {
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            open_calendar();
            // Returning true ends the press here. A label leaves a press to its parent, so a press
            // on the picture could otherwise reach the square too and toggle the calendar twice.
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }
    if (std::find(drag_handles_.begin(), drag_handles_.end(), watched) == drag_handles_.end())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton)
            drag_last_ = mouse->globalPosition().toPoint();
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A drag needs a left press that began on a handle and the button still held; the second
        // test stops the window from following the cursor when the release never arrived.
        if (drag_last_ && (mouse->buttons() & Qt::LeftButton)) {
            const QPoint now = mouse->globalPosition().toPoint();
            // Moves by the step since the last event, in global coordinates, because local ones
            // shift along with the window. From (500, 300) to (512, 295) the window moves by (12,
            // -5).
            move(pos() + (now - *drag_last_));
            // A label passes the same event on to its parents, which are handles too. By then the
            // stored point equals the event's position, so the repeated pass adds a zero step.
            drag_last_ = now;
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            drag_last_.reset();
        break;
    default:
        break;
    }
    // Drag events are watched but not consumed, so the widgets still handle them in their usual
    // way.
    return QWidget::eventFilter(watched, event);
}

// Each call starts a timer of its own, and none replaces an earlier one. The `closed_` test covers
// timers that fire between `close_window` and the deletion.
void NotesWindow::schedule_records_refresh() {
    QTimer::singleShot(RECORDS_REFRESH_DELAY_MS, this, [this] {
        if (!closed_)
            records_tab->update_logs_scroll_region();
    });
}

// Header drags as well as `enforce_position` can lead here, so the records tab is updated after
// either kind of move.
void NotesWindow::moveEvent(QMoveEvent* event) {
    schedule_records_refresh();
    QWidget::moveEvent(event);
}

void NotesWindow::resizeEvent(QResizeEvent* event) {
    schedule_records_refresh();
    QWidget::resizeEvent(event);
}

// On the reuse path {parts} is dropped and the existing window keeps its callbacks and its
// position; geometry is computed for new windows only.
NotesWindow* open_notes_window(QPointer<QWidget>& details_window, QWidget& main_window, NotesWindow::Parts parts) {
    if (details_window) {
        if (details_window->isHidden() || details_window->isMinimized())
            details_window->showNormal();
        details_window->raise();
        // Gives null when the caller's pointer holds a widget of another type, even though that
        // widget has just been raised.
        return qobject_cast<NotesWindow*>(details_window.data());
    }
    // The main window's own queued layout work may still move or size it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QRect main(main_window.pos(), main_window.size());
    // Falls back from the window's own screen to the primary one, and to a fixed size when there
    // is no screen at all.
    const QScreen* screen = main_window.screen() != nullptr ? main_window.screen() : QGuiApplication::primaryScreen();
    const QSize screen_size = screen != nullptr ? screen->geometry().size() : QSize(1920, 1080);

    // The caller's handler is taken out first, because the next statement overwrites
    // `parts.on_closed`. The wrapper empties {details_window} before it calls that handler, so the
    // handler may already open a new window.
    std::function<void()> also_on_closed = std::move(parts.on_closed);
    parts.on_closed = [&details_window, also_on_closed] {
        details_window.clear();
        if (also_on_closed)
            also_on_closed();
    };
    // The main window becomes the Qt parent, so the notes window is deleted with it if it was not
    // closed before.
    auto* window = new NotesWindow(std::move(parts), &main_window);
    details_window = window;
    window->open(NotesWindow::compute_geometry(main, screen_size));
    return window;
}

void show_details_window(ParlixGUI& gui, Database& database) {
    NotesWindow::Parts parts;
    parts.database = &database;
    parts.icon_images = &gui.icon_images;
    parts.create_tooltip = [owner = QPointer<ParlixGUI>(&gui)](QWidget* widget, const QString& text) {
        if (owner)
            owner->create_tooltip(widget, text);
    };
    open_notes_window(gui.details_window, *gui.root, std::move(parts));
}

} // namespace ozmi
