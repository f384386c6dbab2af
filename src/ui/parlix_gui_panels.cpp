// The main window's content: header, status card, notes button, tab row with the live log and the counters,
// footer; the height rule; and the live log itself.

#include "dictation/speech_recognizer.h"
#include "base/console.h"
#include "base/logger.h"
#include "ui/clickable_label.h"
#include "ui/graphics_helper.h"
#include "ui/image_frame.h"
#include "ui/live_log_view.h"
#include "ui/parlix_gui.h"
#include "ui/rounded_button.h"
#include "ui/style.h"
#include "ui/usage_block.h"
#include "ui/web_addresses.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace ozmi {

namespace {

// A message that contains this text anywhere is parsed for the counters as well as shown in the
// live log.
constexpr const char* USAGE_MARKER = "--- Usage Statistics ---";
constexpr int TAB_GAP = 16;
constexpr int TAB_INSET = 20;
constexpr int EXPAND_INSET = 8;
constexpr int INDICATOR_HEIGHT = 3;
// The same inset applies on all four sides of the 384 by 200 panel: 18 + 348 + 18 = 384 across and
// 18 + 164 + 18 = 200 down. Change the three text sizes together with the panel size.
constexpr int LOG_TEXT_INSET = 18;
constexpr int LOG_TEXT_WIDTH = 348;
constexpr int LOG_TEXT_HEIGHT = 164;
constexpr int LOG_LINE_SPACING = 4;
constexpr int STAT_CARD_WIDTH = 116;
constexpr int STAT_CARD_HEIGHT = 70;
constexpr int STAT_CARD_GAP = 8;
// Used for both directions in the footer: an icon box is 12 pixels wider than its picture and 36 -
// 12 = 24 pixels high, which is what the footer layout's 6 pixel top and bottom margins leave.
constexpr int FOOTER_ICON_PAD = 6;

// Places {widget} with its left edge at {x} and its vertical centre at {centre_y}.
void place_left_centred(QWidget* widget, int x, int centre_y) {
    // The label must take its natural size first, because the vertical position is worked out from
    // its height. With a centre of 18 and a height of 19 the top lands at 18 - 9 = 9.
    widget->adjustSize();
    widget->move(x, centre_y - widget->height() / 2);
}

} // namespace

// Wraps the row in a holder whose bottom margin is the gap, appends the holder to the column and
// records it under the row. Rows appear in the order of these calls. To hide or show a row with
// its gap, code goes through `row_holders_[row]`, so a row must be added here before it is looked
// up there. The header's holder, for instance, is 36 + 20 = 56 pixels high.
QWidget* ParlixGUI::_add_row(QWidget* row, int gap_below) {
    auto* holder = new QWidget(main_frame);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, gap_below);
    layout->setSpacing(0);
    row->setParent(holder);
    layout->addWidget(row);
    holder->setFixedWidth(COLUMN_WIDTH);
    main_frame->layout()->addWidget(holder);
    row_holders_[row] = holder;
    return holder;
}

// Builds the whole content once on the root window. The icon pictures and chevrons must be loaded
// before this runs, since the tab row and footer read them while being built. The window's final
// height and the tab underline are left to timers, because label and row sizes are only settled
// once the event loop has run.
void ParlixGUI::create_widgets() {
    auto* window_layout = new QVBoxLayout(root);
    window_layout->setContentsMargins(0, 0, 0, 0);
    window_layout->setSpacing(0);
    // The height is set by the height fit alone, never by the layout.
    window_layout->setSizeConstraint(QLayout::SetNoConstraint);

    main_frame = new QWidget(root);
    main_frame->setObjectName(QStringLiteral("main_frame"));
    main_frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* rows = new QVBoxLayout(main_frame);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // Keeps the frame at exactly the size its visible rows need, so hiding a holder shrinks the
    // frame and `update_window_height` can read the new content height from it.
    rows->setSizeConstraint(QLayout::SetFixedSize);

    auto* column = new QVBoxLayout();
    column->setContentsMargins(COLUMN_MARGIN_X, COLUMN_MARGIN_TOP, COLUMN_MARGIN_X, COLUMN_MARGIN_BOTTOM);
    column->addWidget(main_frame, 0, Qt::AlignLeft | Qt::AlignTop);
    window_layout->addLayout(column);
    // The stretch takes up spare height between the rows and the footer, which keeps the footer at
    // the bottom edge. The footer is added to the window layout and not to the column, so it spans
    // the full width without the column's margins.
    window_layout->addStretch(1);

    _build_header(main_frame);
    _build_status_card(main_frame);
    _build_notes_row(main_frame);
    _build_tab_row(main_frame);
    _build_log_panel(main_frame);
    _build_stats_row(main_frame);
    _build_footer();
    window_layout->addWidget(footer_frame);

    // Starting state: the "logs" tab is current but collapsed, so neither panel shows. This
    // matches the initial `current_tab` and `logs_expanded`, and has to come after both rows have
    // been added.
    row_holders_[log_container_frame]->hide();
    row_holders_[stats_frame]->hide();

    // With both panels hidden the rows take 56 + 112 + 52 + 36 = 256 pixels, and with 26 for
    // margins and 36 for the footer the first fit gives 318. Passing `this` as context drops both
    // timers if the window is destroyed first.
    QTimer::singleShot(0, this, [this] { update_window_height(); });
    QTimer::singleShot(INDICATOR_DELAY_MS, this, [this] { init_indicator(); });
}

void ParlixGUI::_build_header(QWidget* parent) {
    header_frame = new QWidget(parent);
    header_frame->setObjectName(QStringLiteral("header_frame"));
    header_frame->setFixedSize(COLUMN_WIDTH, HEADER_HEIGHT);
    set_background(header_frame, COLOR_BG);
    const int middle = HEADER_HEIGHT / 2;

    move_label = make_label(header_frame, QStringLiteral("\u22EE"), FONT_GRIP, COLOR_TEXT_WHITE, COLOR_BG);
    move_label->setObjectName(QStringLiteral("move_label"));
    move_label->setCursor(Qt::SizeAllCursor);
    // The negative position puts the label's first 6 pixels outside the header, where Qt clips
    // them.
    place_left_centred(move_label, -6, middle);

    title_label = make_label(header_frame, QStringLiteral("OZMI"), FONT_HEADER, COLOR_ACCENT, COLOR_BG);
    title_label->setObjectName(QStringLiteral("title_label"));
    place_left_centred(title_label, 22, middle);

    version_label = make_label(header_frame, QStringLiteral("v") + QString::fromStdString(version), FONT_SMALL,
                               COLOR_TEXT_GREY, COLOR_BG);
    version_label->setObjectName(QStringLiteral("version_label"));
    // Centred two pixels below the header's middle of 18, so the small version text sits lower
    // than the title beside it.
    place_left_centred(version_label, 82, 20);

    toggle_button = new RoundedButton(
        header_frame, 80, 32, 16, COLOR_ACCENT, COLOR_BLACK, QStringLiteral("Start"),
        [this] { on_toggle_button_click(); }, FONT_TOGGLE.font());
    toggle_button->setObjectName(QStringLiteral("toggle_button"));
    toggle_button->move((COLUMN_WIDTH - 80) / 2, (HEADER_HEIGHT - 32) / 2);

    close_button = new RoundedButton(
        header_frame, 30, 30, 8, COLOR_RED, COLOR_WHITE, QStringLiteral("\u2715"), [this] { quit_app(); },
        FONT_BOLD.font());
    close_button->setObjectName(QStringLiteral("close_button"));
    close_button->move(COLUMN_WIDTH - 30, middle - 15);

    minimize_button = new ClickableLabel(header_frame, QStringLiteral("\u2014"));
    minimize_button->setObjectName(QStringLiteral("minimize_button"));
    minimize_button->set_look(COLOR_TEXT_GREY, COLOR_BG, FONT_DASH);
    minimize_button->on_click = [this] { minimize_to_tray(); };
    // The label's right edge lands at 384 - 38 = 346, which leaves 8 pixels before the close
    // button at 354, whatever width the font gives the dash.
    minimize_button->move(COLUMN_WIDTH - 38 - minimize_button->width(), middle - minimize_button->height() / 2);

    _add_row(header_frame, HEADER_GAP);
}

void ParlixGUI::_build_status_card(QWidget* parent) {
    const QPixmap& card = GraphicsHelper::create_rounded_rect_image(COLUMN_WIDTH, STATUS_CARD_HEIGHT, 16, COLOR_CARD);
    status_card_frame = new ImageFrame(parent, card, COLOR_CARD, COLOR_BG);
    status_card_frame->setObjectName(QStringLiteral("status_card_frame"));

    QLabel* heading =
        make_label(status_card_frame, QStringLiteral("Interaction Status"), FONT_LABEL, COLOR_TEXT_WHITE, COLOR_CARD);
    heading->setObjectName(QStringLiteral("status_heading"));
    heading->move(20, 18);

    // The pill shows state only, so it gets an empty click callback. Its right edge, 244 + 120 =
    // 364, lines up with that of the writing mode button below, 20 + 344.
    status_pill = new RoundedButton(status_card_frame, 120, 22, 11, COLOR_PILL_READY, COLOR_TEXT_DIM,
                                    QStringLiteral("Ready"), {}, FONT_SMALL_BOLD.font());
    status_pill->setObjectName(QStringLiteral("status_pill"));
    status_pill->move(244, 18);

    writing_mode_btn = new RoundedButton(
        status_card_frame, 344, 36, 18, COLOR_ACCENT, COLOR_BLACK, QStringLiteral("Enable writing mode"),
        [this] { toggle_writing_mode(); }, FONT_LABEL.font());
    writing_mode_btn->setObjectName(QStringLiteral("writing_mode_btn"));
    writing_mode_btn->move(20, 50);

    _add_row(status_card_frame, STATUS_CARD_GAP);
}

void ParlixGUI::_build_notes_row(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("notes_row"));
    row->setFixedSize(COLUMN_WIDTH, NOTES_ROW_HEIGHT);
    set_background(row, COLOR_BG);
    notes_btn = new RoundedButton(
        row, 344, 36, 18, COLOR_TEXT_WHITE, COLOR_BLACK, QStringLiteral("Open AI Notes"),
        [this] { open_details_screen(); }, FONT_LABEL.font());
    notes_btn->setObjectName(QStringLiteral("notes_btn"));
    notes_btn->move(20, 0);
    _add_row(row, NOTES_ROW_GAP);
}

void ParlixGUI::_build_tab_row(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("tab_row"));
    row->setFixedSize(COLUMN_WIDTH, TAB_ROW_HEIGHT);
    set_background(row, COLOR_BG);

    // The tabs line up with the notes button, 20 pixels in; the chevron sits 8 pixels inside the same span.
    tabs_frame = new QWidget(row);
    tabs_frame->setObjectName(QStringLiteral("tabs_frame"));
    tabs_frame->setGeometry(TAB_INSET, 0, COLUMN_WIDTH - 2 * TAB_INSET, TAB_ROW_HEIGHT);
    set_background(tabs_frame, COLOR_BG);

    tab_logs = new ClickableLabel(tabs_frame, QStringLiteral("Current Dictation"));
    tab_logs->setObjectName(QStringLiteral("tab_logs"));
    tab_logs->set_look(COLOR_ACCENT, COLOR_BG, FONT_BOLD);
    tab_logs->on_click = [this] { switch_tab("logs"); };

    tab_usage = new ClickableLabel(tabs_frame, QStringLiteral("Usage Statistics"));
    tab_usage->setObjectName(QStringLiteral("tab_usage"));
    tab_usage->set_look(COLOR_TEXT_GREY, COLOR_BG, FONT_MAIN);
    tab_usage->on_click = [this] { switch_tab("usage"); };

    expand_btn = new ClickableLabel(tabs_frame);
    expand_btn->setObjectName(QStringLiteral("expand_btn"));
    set_background(expand_btn, COLOR_BG);
    expand_btn->setPixmap(chevron_collapsed);
    expand_btn->setFixedSize(20, 20);
    // The position is relative to `tabs_frame`, which is 344 wide: 344 - 8 - 20 = 316 across and 2
    // down.
    expand_btn->move(tabs_frame->width() - EXPAND_INSET - 20, (TAB_ROW_HEIGHT - 20) / 2);
    expand_btn->on_click = [this] { toggle_logs_expand(); };
    create_tooltip(expand_btn, QStringLiteral("Expand/Collapse Logs"));

    tab_indicator = new QWidget(tabs_frame);
    tab_indicator->setObjectName(QStringLiteral("tab_indicator"));
    set_background(tab_indicator, COLOR_ACCENT);
    // The underline starts with no width and hidden. `switch_tab` gives it a place once the tab
    // labels have their real widths.
    tab_indicator->setGeometry(0, 19, 0, INDICATOR_HEIGHT);
    tab_indicator->hide();

    _place_tabs();
    _add_row(row, TAB_ROW_GAP);
}

// Sizes both labels to their text and sets the second one after the first. It must run again after
// each change of look, because the active tab is bold and therefore has a different width, which
// moves its neighbour.
void ParlixGUI::_place_tabs() {
    tab_logs->adjustSize();
    tab_usage->adjustSize();
    tab_logs->move(0, 0);
    tab_usage->move(tab_logs->x() + tab_logs->width() + TAB_GAP, 0);
}

void ParlixGUI::_build_log_panel(QWidget* parent) {
    log_container_frame = new QWidget(parent);
    log_container_frame->setObjectName(QStringLiteral("log_container_frame"));
    log_container_frame->setFixedSize(COLUMN_WIDTH, LOG_PANEL_HEIGHT);
    set_background(log_container_frame, COLOR_BG);

    const QPixmap& panel = GraphicsHelper::create_rounded_rect_image(COLUMN_WIDTH, LOG_PANEL_HEIGHT, 16, COLOR_LOG_FILL,
                                                                     std::nullopt, COLOR_EDGE, 1);
    log_canvas = new ImageFrame(log_container_frame, panel, COLOR_LOG_FILL, COLOR_BG);
    log_canvas->setObjectName(QStringLiteral("log_canvas"));
    log_canvas->move(0, 0);

    log_area = new LiveLogView(LOG_LINE_SPACING, log_canvas);
    log_area->setObjectName(QStringLiteral("log_area"));
    log_area->setGeometry(LOG_TEXT_INSET, LOG_TEXT_INSET, LOG_TEXT_WIDTH, LOG_TEXT_HEIGHT);
    log_area->setReadOnly(true);
    log_area->setFrameShape(QFrame::NoFrame);
    // Clicking the log must not take the keyboard focus, in keeping with a window that leaves it
    // to the application being dictated into.
    log_area->setFocusPolicy(Qt::NoFocus);
    log_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // With both scroll bars off, text wider than the view could not be reached, so a long word
    // without spaces is broken inside the word.
    log_area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_area->setFont(FONT_LOG.font());
    log_area->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; }")
                                .arg(QString::fromLatin1(COLOR_LOG_FILL), QString::fromLatin1(COLOR_LOG_TEXT)));
    // Removes the document's own margin, so that `LOG_TEXT_INSET` alone sets the distance between
    // text and panel edge.
    log_area->document()->setDocumentMargin(0);
    _reset_log_area();

    _add_row(log_container_frame, LOG_PANEL_GAP);
}

void ParlixGUI::_build_stats_row(QWidget* parent) {
    stats_frame = new QWidget(parent);
    stats_frame->setObjectName(QStringLiteral("stats_frame"));
    stats_frame->setFixedSize(COLUMN_WIDTH, STATS_ROW_HEIGHT);
    set_background(stats_frame, COLOR_BG);

    // The title is what the user reads; the key is the entry in `usage_labels` through which
    // `_read_usage_block` finds the number again. The two may differ, as in "CHARGES" and "api
    // calls".
    struct Card {
        const char* title;
        const char* key;
    };
    constexpr Card CARDS[] = {{"WORDS", "words"}, {"CHARGES", "api calls"}, {"NOTES", "notes"}};
    // Three equal columns, each followed by its gap; every card centred in its column.
    const int column_width = (COLUMN_WIDTH - 3 * STAT_CARD_GAP) / 3;
    for (int i = 0; i < 3; ++i) {
        QWidget* card = create_stat_card(stats_frame, QString::fromLatin1(CARDS[i].title), CARDS[i].key);
        // Each column is (384 - 24) / 3 = 120 wide and a card is 116, so the cards start at 2, 130
        // and 258.
        card->move(i * (column_width + STAT_CARD_GAP) + (column_width - STAT_CARD_WIDTH) / 2, 0);
    }
    _add_row(stats_frame, STATS_ROW_GAP);
}

QWidget* ParlixGUI::create_stat_card(QWidget* parent, const QString& title, const std::string& value_key) {
    const QPixmap& image = GraphicsHelper::create_rounded_rect_image(STAT_CARD_WIDTH, STAT_CARD_HEIGHT, 14, COLOR_CARD);
    auto* card = new ImageFrame(parent, image, COLOR_CARD, COLOR_BG);
    card->setObjectName(QStringLiteral("stat_card_") + QString::fromStdString(value_key));

    const auto centred = [](QLabel* label, int centre_y) {
        label->setAlignment(Qt::AlignCenter);
        // The label is stretched across the whole card and its text centred inside, so a number
        // that grows stays centred without being moved again.
        label->setGeometry(0, centre_y - label->height() / 2, STAT_CARD_WIDTH, label->height());
    };
    QLabel* value = make_label(card, QStringLiteral("0"), FONT_STAT_VALUE, COLOR_TEXT_WHITE, COLOR_CARD);
    value->setObjectName(QStringLiteral("stat_value"));
    centred(value, 18);
    QLabel* heading = make_label(card, title, FONT_SMALL_BOLD, COLOR_TEXT_GREY, COLOR_CARD);
    heading->setObjectName(QStringLiteral("stat_title"));
    centred(heading, 48);
    // Registers the number's label for later updates. A second card with the same key would take
    // over the entry, and the first would no longer be updated.
    usage_labels[value_key] = value;
    return card;
}

void ParlixGUI::_build_footer() {
    footer_frame = new QWidget(root);
    footer_frame->setObjectName(QStringLiteral("footer_frame"));
    footer_frame->setFixedHeight(FOOTER_HEIGHT);
    set_background(footer_frame, COLOR_FOOTER);
    auto* layout = new QHBoxLayout(footer_frame);
    layout->setContentsMargins(5, 6, 12, 6);
    layout->setSpacing(0);

    // A link without a picture yields null and is left out, so the icons that follow close up
    // without a hole.
    for (const auto& [key, url] : SOCIAL_LINKS)
        if (QWidget* social = create_social_icon(footer_frame, key, QUrl(QString::fromLatin1(url))))
            layout->addWidget(social);
    layout->addStretch(1);

    powered_label = new ClickableLabel(footer_frame, QStringLiteral("Powered by Orvande"));
    powered_label->setObjectName(QStringLiteral("powered_label"));
    powered_label->set_look(COLOR_TEXT_DIM, COLOR_FOOTER, FONT_SMALL);
    powered_label->on_click = [this] { _open_url(QUrl(QString::fromLatin1(MAKER_URL))); };
    powered_label->on_enter = [this] { powered_label->set_look(COLOR_ACCENT, COLOR_FOOTER, FONT_SMALL); };
    powered_label->on_leave = [this] { powered_label->set_look(COLOR_TEXT_DIM, COLOR_FOOTER, FONT_SMALL); };
    layout->addWidget(powered_label, 0, Qt::AlignVCenter);
}

// Returns null when the key is unknown or its picture is missing; the caller must check before
// using the result. Otherwise the icon belongs to {parent} and is also appended to `social_icons`.
QWidget* ParlixGUI::create_social_icon(QWidget* parent, const std::string& icon_key, const QUrl& url) {
    const auto found = icon_images.find(icon_key);
    if (found == icon_images.end() || !found->second)
        return nullptr;
    auto* container = new ClickableLabel(parent);
    container->setObjectName(QStringLiteral("social_") + QString::fromStdString(icon_key));
    container->setPixmap(*found->second);
    container->setAlignment(Qt::AlignCenter);
    container->setFixedSize(FOOTER_ICON_SIZE + 2 * FOOTER_ICON_PAD, FOOTER_HEIGHT - 2 * FOOTER_ICON_PAD);
    set_background(container, COLOR_FOOTER);
    // The address is captured by value, since the reference parameter is gone by the time of a
    // click.
    container->on_click = [this, url] { _open_url(url); };
    container->on_enter = [container] { set_background(container, COLOR_EDGE); };
    container->on_leave = [container] { set_background(container, COLOR_FOOTER); };
    container->setProperty("url", url);
    social_icons.push_back(container);
    return container;
}

// Runs once, shortly after the content is built, to place the underline for the first time. It
// selects the "logs" tab whatever tab is current by then.
void ParlixGUI::init_indicator() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    switch_tab("logs");
    tab_indicator->raise();
}

// Swaps the panel under the tabs, restyles both labels, moves the underline and refits the window.
// The order matters: the looks change the label widths, `_place_tabs` then settles positions, and
// only after that can the underline copy them. A name other than "logs" or "usage" is stored but
// leaves panels and underline as they are.
void ParlixGUI::switch_tab(const std::string& tab_name) {
    current_tab = tab_name;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ClickableLabel* active = nullptr;
    int indicator_y = 0;
    if (tab_name == "logs") {
        row_holders_[stats_frame]->hide();
        tab_logs->set_look(COLOR_ACCENT, COLOR_BG, FONT_BOLD);
        tab_usage->set_look(COLOR_TEXT_GREY, COLOR_BG, FONT_MAIN);
        expand_btn->show();
        // The log comes back only if it was expanded before; the choice in `logs_expanded`
        // survives a visit to the usage tab, where the chevron is hidden.
        if (logs_expanded)
            row_holders_[log_container_frame]->show();
        active = tab_logs;
        indicator_y = 19;
    } else if (tab_name == "usage") {
        row_holders_[log_container_frame]->hide();
        row_holders_[stats_frame]->show();
        tab_logs->set_look(COLOR_TEXT_GREY, COLOR_BG, FONT_MAIN);
        tab_usage->set_look(COLOR_ACCENT, COLOR_BG, FONT_BOLD);
        expand_btn->hide();
        active = tab_usage;
        indicator_y = 20;
    }
    _place_tabs();
    // A label that has not been laid out yet has no useful width, so the underline then stays
    // where it was.
    if (active != nullptr && active->width() > 1) {
        tab_indicator->setGeometry(active->x(), indicator_y, active->width(), INDICATOR_HEIGHT);
        tab_indicator->show();
        tab_indicator->raise();
    }
    update_window_height();
}

// Flips the log panel open or shut and turns the chevron to match. The height is refitted from a
// zero timer, after the events of the current click are done. Opening adds 200 + 12 pixels, taking
// the window from 318 to 530.
void ParlixGUI::toggle_logs_expand() {
    logs_expanded = !logs_expanded;
    if (logs_expanded) {
        log_container_frame->setFixedHeight(LOG_PANEL_HEIGHT);
        expand_btn->setPixmap(chevron_expanded);
        log_area->setGeometry(LOG_TEXT_INSET, LOG_TEXT_INSET, LOG_TEXT_WIDTH, LOG_TEXT_HEIGHT);
        log_canvas->update();
        row_holders_[log_container_frame]->show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    } else {
        expand_btn->setPixmap(chevron_collapsed);
        row_holders_[log_container_frame]->hide();
    }
    QTimer::singleShot(0, this, [this] { update_window_height(); });
}

// Fits the window to the rows now visible. Layout changes are normally posted and handled later,
// so the pending ones are delivered and both layouts activated first; otherwise the heights read
// below would still be those from before a row was shown or hidden. Does nothing until the content
// exists. With the counters showing, the result is 256 + 86 + 36 + 26 = 404.
void ParlixGUI::update_window_height() {
    if (main_frame == nullptr || footer_frame == nullptr)
        return;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    main_frame->layout()->activate();
    root->layout()->activate();
    const int margins = COLUMN_MARGIN_TOP + COLUMN_MARGIN_BOTTOM;
    const int content = std::max(main_frame->height(), main_frame->sizeHint().height());
    const int footer = std::max(footer_frame->height(), footer_frame->sizeHint().height());
    apply_window_height(std::max(content + footer + margins, MIN_HEIGHT));
}

// Fixes the window at the given height, cutting off any fraction, so 404.9 becomes 404. The finite
// check comes first because converting NaN or infinity to int is undefined. A width of 1 or less
// counts as not yet set and is replaced by 400.
void ParlixGUI::apply_window_height(double target_height) {
    if (!std::isfinite(target_height))
        return;
    const int height = static_cast<int>(target_height);
    const int width = root->width() > 1 ? root->width() : window_width;
    const QPoint position = root->pos();
    root->setFixedSize(width, height);
    // Puts the window back where it was before the resize, so a change of height does not shift it
    // on the screen.
    root->move(position);
}

void ParlixGUI::log_message(const std::string& message) {
    get_logger().log(message, "INFO");
    if (QThread::currentThread() != thread()) {
        bool first = false;
        {
            // Only the message that finds the queue empty posts a wake-up; later ones join the
            // batch that the wake-up will show. The test and the push share one lock, so no
            // message can slip in between and be left without a wake-up.
            std::lock_guard lock(pending_mutex_);
            first = pending_messages_.empty();
            pending_messages_.push_back(message);
        }
        if (first)
            QMetaObject::invokeMethod(
                this, [this] { _show_pending_messages(); }, Qt::QueuedConnection);
        return;
    }
    // Messages handed over earlier by other threads come first.
    _show_pending_messages();
    // If a worker has queued A and B and the GUI thread now logs C, the log reads A, B, C. The
    // wake-up still posted for A then finds an empty queue and does nothing.
    _show_message(message);
}

void ParlixGUI::_show_pending_messages() {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(pending_mutex_);
        // The queue is emptied by a swap and shown after the lock is released, so other threads
        // never wait on drawing. Once it is empty, the next message from a worker posts a new
        // wake-up.
        batch.swap(pending_messages_);
    }
    for (const std::string& message : batch)
        _show_message(message);
}

void ParlixGUI::_show_message(const std::string& message) {
    if (log_area == nullptr) {
        print_line(message);
    } else {
        log_area->append_line(QString::fromStdString(message));
    }
    if (message.find(USAGE_MARKER) != std::string::npos)
        _read_usage_block(message);
}

// Copies the counts found in the message to the cards as text. A count that is absent leaves its
// card unchanged. The block's "words typed" feeds the card keyed "words", while "api calls" has
// the same name in both; the "notes" card is not set here.
void ParlixGUI::_read_usage_block(const std::string& message) {
    const std::map<std::string, std::string> values = read_usage_block(message);
    if (const auto words = values.find("words typed"); words != values.end())
        usage_labels["words"]->setText(QString::fromStdString(words->second));
    if (const auto calls = values.find("api calls"); calls != values.end())
        usage_labels["api calls"]->setText(QString::fromStdString(calls->second));
}

// Clears the view only: messages already in the file log and those still waiting in the queue are
// not touched.
void ParlixGUI::_reset_log_area() {
    log_area->clear();
}

} // namespace ozmi
