/*
 * Shows the stored actions as a paged list of cards and turns ticks and menu choices into status
 * writes. A load empties the list, reads one page of records, joins a priority to each and builds
 * one card per item; the date filter comes from the shared context at that moment, so a changed
 * filter shows at the next load. Every write goes through one method that updates the store and
 * then loads page 1 again, so cards are rebuilt from stored data instead of being edited in place.
 * The handlers on a card and in its menu carry their own copy of the item, since the page it came
 * from is gone by the time the user clicks.
 */
#include "ui/notes/action_tab.h"

#include "base/console.h"
#include "store/database.h"
#include "ui/clickable_label.h"
#include "ui/notes/action_priority.h"
#include "ui/notes/badge.h"
#include "ui/notes/card_frame.h"
#include "ui/notes/empty_state.h"
#include "ui/notes/list_pane.h"
#include "ui/style.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace ozmi {

namespace {

constexpr FontSpec TITLE_FONT{UI_FONT_FAMILY, 11, false};
constexpr FontSpec MENU_FONT{LOG_FONT_FAMILY, 8, false};
constexpr int BOX_SIZE = 16;

// Goes through QString so that letters outside ASCII fold too, which a byte-by-byte conversion of
// UTF-8 would not do.
std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

// The values follow the field order of BadgeLook: height 24, padding 12, minimum width 50. A text
// 30 pixels wide gives max(42, 50) = 50, one of 60 gives 72.
BadgeLook badge_look(bool bold, const char* fill) {
    return {FontSpec{UI_FONT_FAMILY, 8, bold}.font(), 24, 12, 50, fill, COLOR_WHITE};
}

// A check-box drawn on the card fill with a white mark. The style's own box would bring the desktop theme's
// colours onto the dark card; a faint outline keeps an empty box findable, since the fill is the card's own.
class CardCheckBox : public QCheckBox {
public:
    explicit CardCheckBox(QWidget* parent) : QCheckBox(parent) {
        setFixedSize(BOX_SIZE + 2, BOX_SIZE + 2);
        setCursor(Qt::PointingHandCursor);
        // Keeps a click from taking the keyboard focus, and keeps Tab from stopping at every card.
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel offset puts the one-pixel outline on whole pixels: the box runs from 1.5
        // to 16.5, so the line covers pixels 1 and 16 of the 18 and stays sharp under
        // antialiasing.
        const QRectF box(1.5, 1.5, BOX_SIZE - 1, BOX_SIZE - 1);
        painter.setPen(QPen(qcolor(NOTES_MUTED), 1));
        painter.setBrush(qcolor(CardFrame::FILL));
        painter.drawRoundedRect(box, 3, 3);
        if (!isChecked())
            return;
        QPainterPath mark;
        // These points are fixed for a BOX_SIZE of 16 and do not scale with it.
        mark.moveTo(4.5, 9.5);
        mark.lineTo(7.5, 12.5);
        mark.lineTo(13.5, 5.5);
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(mark);
    }
    // Makes the whole widget clickable. The base class asks the style for the click area, which
    // need not match the box painted here.
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }
};

} // namespace

BadgeWords status_badge(const std::string& status) {
    const std::string word = lower(status);
    if (word == "done")
        return {QStringLiteral("Done"), NOTES_GREEN};
    if (word == "snoozed")
        return {QStringLiteral("Snoozed"), NOTES_AMBER};
    return {QStringLiteral("Todo"), NOTES_SLATE};
}

BadgeWords priority_badge(const std::string& priority) {
    const std::string word = lower(priority);
    if (word == "high")
        return {QStringLiteral("HIGH"), NOTES_RED};
    if (word == "medium")
        return {QStringLiteral("MEDIUM"), NOTES_AMBER};
    if (word == "low")
        return {QStringLiteral("LOW"), NOTES_BLUE};
    // An unknown priority keeps its own word, so "urgent" shows as URGENT.
    return {QString::fromStdString(priority).toUpper(), NOTES_AMBER};
}

// Only builds the empty list and bar; no card appears until a page is loaded.
ActionTab::ActionTab(QWidget* parent, NotesContext& context) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("action_tab"));
    set_background(this, COLOR_BG);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    list_pane = new ListPane(this, COLOR_BG, CARD_GAP);
    paging_bar = new PagingBar(this, PagingBar::Style::centred, COLOR_BLACK,
                               [this](int page) { load_action_page(page); });
    layout->addWidget(list_pane, 1);
    layout->addWidget(paging_bar);
}

Page<ActionItem> ActionTab::load_actions_from_db(int page, const std::optional<std::string>& date_filter) {
    Page<ActionItem> result;
    try {
        const Page<ActionRecord> actions =
            context_.database->get_actions_paginated(page, PageState::PAGE_SIZE, date_filter);
        result.total = actions.total;
        // An action made under its own task shows that task's priority. Older actions only know their group's
        // utterance and show the priority of the newest task made from it.
        std::vector<std::int64_t> tasks;
        std::vector<std::int64_t> utterances;
        // The task wins when an action has both keys. With one action under task 7, one with only
        // utterance 3 and one with neither, the lists become {7} and {3}, and the third action
        // stays at "medium". An empty list costs no read, as the lookup then returns before it
        // opens a connection.
        for (const ActionRecord& action : actions.records) {
            if (action.task_id)
                tasks.push_back(*action.task_id);
            else if (action.speech_log_id)
                utterances.push_back(*action.speech_log_id);
        }
        // One read each for the whole page instead of the whole task table once per action; a failed read leaves
        // the actions it serves at "medium", as a failed scan would.
        const std::map<std::int64_t, std::string> none;
        const auto linked = linked_task_priorities(context_.database->db_path(), tasks).value_or(none);
        const auto newest = newest_task_priorities(context_.database->db_path(), utterances).value_or(none);
        // The returned pointer points into the map passed in, so the map must be taken by
        // reference and outlive the use of the pointer.
        const auto look_up = [](const std::map<std::int64_t, std::string>& priorities,
                                const std::optional<std::int64_t>& key) -> const std::string* {
            if (!key)
                return nullptr;
            const auto found = priorities.find(*key);
            return found == priorities.end() ? nullptr : &found->second;
        };
        for (const ActionRecord& action : actions.records) {
            // Filled by position, so the order must match the fields of ActionItem.
            ActionItem item{action.id, action.title, action.due, action.status, action.completed, "medium"};
            const std::string* priority =
                action.task_id ? look_up(linked, action.task_id) : look_up(newest, action.speech_log_id);
            if (priority)
                item.priority = *priority;
            result.records.push_back(std::move(item));
        }
    } catch (const std::exception& error) {
        print_line(std::string("Error loading actions from database: ") + error.what());
        // Drops whatever was gathered so far, so the caller gets a whole page or none.
        return {};
    }
    return result;
}

void ActionTab::load_action_page(int page) {
    list_pane->clear();
    const Page<ActionItem> actions = load_actions_from_db(page, context_.log_date_filter);
    // Must come before the bar is rebuilt below, which draws from this state.
    paging.set(page, actions.total);
    // A failed read arrives here as an empty page too and shows the same text.
    if (actions.records.empty()) {
        show_empty_state(list_pane, QStringLiteral("No tasks found for this date"), *context_.icon_images,
                         context_.draw_empty_state);
    } else {
        for (const ActionItem& action : actions.records)
            create_action_item(action);
    }
    paging_bar->rebuild(paging);
    list_pane->update_scroll_region();
    list_pane->scroll_to_top();
}

void ActionTab::refresh_action_list() { load_action_page(1); }

void ActionTab::create_action_item(const ActionItem& action) {
    auto* card = new CardFrame(nullptr, FIRST_CARD_WIDTH, CARD_HEIGHT);
    card->on_context_menu = [this, action](const QPoint& where) { show_context_menu(action, where); };
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(0);

    auto* box = new CardCheckBox(card);
    box->setObjectName(QStringLiteral("action_check"));
    box->setChecked(action.completed);
    // Uses clicked, which setChecked does not emit, so giving the box its stored state above
    // writes nothing.
    connect(box, &QCheckBox::clicked, this, [this, action](bool ticked) { on_checkbox_change(action, ticked); });
    row->addWidget(box, 0, Qt::AlignVCenter);
    row->addSpacing(12);

    QLabel* title = make_label(card, QString::fromStdString(action.title), TITLE_FONT,
                               action.completed ? NOTES_SLATE : COLOR_WHITE, CardFrame::FILL);
    title->setObjectName(QStringLiteral("card_title"));
    // Without this, Qt would guess the format, and a title containing markup would be rendered
    // instead of shown as typed.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setMaximumWidth(TITLE_WRAP_WIDTH);
    // A wrapping label asks for little width of its own; a short title should stay on one line.
    title->setMinimumWidth(std::min(TITLE_WRAP_WIDTH, title->fontMetrics().horizontalAdvance(title->text()) + 2));
    row->addWidget(title, 1, Qt::AlignVCenter | Qt::AlignLeft);
    row->addSpacing(12);

    const BadgeWords status = status_badge(action.status);
    auto* status_pill = new Badge(card, status.text, badge_look(false, status.fill));
    status_pill->setObjectName(QStringLiteral("status_badge"));
    row->addWidget(status_pill, 0, Qt::AlignVCenter);
    row->addSpacing(6);
    const BadgeWords priority = priority_badge(action.priority);
    auto* priority_pill = new Badge(card, priority.text, badge_look(true, priority.fill));
    priority_pill->setObjectName(QStringLiteral("priority_badge"));
    row->addWidget(priority_pill, 0, Qt::AlignVCenter);
    list_pane->add_item(card);
}

// An item without an id writes nothing but still reloads, which puts a ticked box back to its
// stored state.
void ActionTab::write_status(const ActionItem& action, const std::string& status, bool completed) {
    if (action.id)
        context_.database->update_action_status(*action.id, status, completed);
    // Whatever the write did, the cards show what the store holds now.
    refresh_action_list();
}

void ActionTab::on_checkbox_change(const ActionItem& action, bool ticked) {
    if (ticked)
        write_status(action, "done", true);
    else
        write_status(action, "todo", false);
}

// Also clears the completed flag, so snoozing a done action reopens it.
void ActionTab::snooze_action(const ActionItem& action) { write_status(action, "snoozed", false); }

void ActionTab::unsnooze_action(const ActionItem& action) { write_status(action, "todo", false); }

void ActionTab::show_context_menu(const ActionItem& action, const QPoint& global_position) {
    if (menu_)
        menu_->close();
    // The menu belongs to the tab, not to the card, because choosing an entry reloads the page and so removes
    // the card while the menu is still reporting the choice.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("action_menu"));
    // Without this, each closed menu would stay alive as a child of the tab.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTearOffEnabled(false);
    menu->setFont(MENU_FONT.font());
    menu->setStyleSheet(QStringLiteral("QMenu { background: #161b22; color: #ecf0f1; border: 1px solid #30363d; }"
                                       "QMenu::item { padding: 4px 14px; background: transparent; }"
                                       "QMenu::item:selected { background: #30363d; color: #ecf0f1; }"));
    // The stored status is compared as it is: only an exact "snoozed" offers the way back.
    if (action.status == "snoozed")
        connect(menu->addAction(QStringLiteral("Unsnooze (Move to To Do)")), &QAction::triggered, this,
                [this, action] { unsnooze_action(action); });
    else
        connect(menu->addAction(QStringLiteral("Snooze")), &QAction::triggered, this,
                [this, action] { snooze_action(action); });
    // The guarded pointer turns null when the menu is deleted, so the check at the top never meets
    // a dangling one.
    menu_ = menu;
    // Returns at once while the menu stays open, which is why the connections above copy the
    // action instead of keeping the reference.
    menu->popup(global_position);
}

} // namespace ozmi
