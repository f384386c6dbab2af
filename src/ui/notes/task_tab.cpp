/*
 * Shows stored tasks as pages of cards and swaps the list for a detail view when a card is
 * clicked. load_task_page drives the list: it reads one page, records it in the paging state,
 * builds a card per task and then rebuilds the paging bar, whose buttons call it again. A click on
 * a card passes its task to show_task_detail, which fills the detail pane and hides the list; the
 * back button calls show_task_list to reverse that. Both views are built once in the constructor
 * and share one layout, so exactly one of them should be visible at a time.
 */
#include "ui/notes/task_tab.h"

#include "base/console.h"
#include "store/database.h"
#include "ui/clickable_label.h"
#include "ui/graphics_helper.h"
#include "ui/notes/badge.h"
#include "ui/notes/card_frame.h"
#include "ui/notes/empty_state.h"
#include "ui/notes/list_pane.h"
#include "ui/notes/notes_text.h"
#include "ui/rounded_button.h"
#include "ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <exception>

namespace ozmi {

namespace {

constexpr FontSpec CARD_TITLE_FONT{UI_FONT_FAMILY, 13, true};
constexpr FontSpec CARD_TEXT_FONT{UI_FONT_FAMILY, 9, false};
constexpr FontSpec BACK_FONT{UI_FONT_FAMILY, 8, true};
constexpr FontSpec DETAIL_TITLE_FONT{UI_FONT_FAMILY, 18, true};
constexpr FontSpec HEADING_FONT{UI_FONT_FAMILY, 10, true};
// The card image, the pane, its content and the title, heading and description labels share this
// colour, so the labels do not stand out as boxes.
constexpr const char* DETAIL_FILL = NOTES_PANEL;
constexpr const char* DETAIL_SURROUND = COLOR_BLACK;

BadgeLook category_look() { return {FontSpec{UI_FONT_FAMILY, 8, true}.font(), 22, 16, 40, NOTES_CHIP, COLOR_WHITE}; }
BadgeLook time_look() { return {FontSpec{UI_FONT_FAMILY, 8, false}.font(), 22, 16, 40, NOTES_CHIP, COLOR_WHITE}; }

// The width is a cap, not a fixed size: a short text stays narrower, while a longer one wraps and
// grows downwards.
QLabel* wrapped_text(QWidget* parent, const QString& text, const FontSpec& font, const char* color,
                     const char* background, int wrap_width) {
    QLabel* label = make_label(parent, text, font, color, background);
    // Stored texts are shown as typed, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMaximumWidth(wrap_width);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// The detail card: one rounded shape that always fills the area it is given.
class DetailCard : public QWidget {
public:
    // Drawing at a provisional size gives image_ a pixmap before the first paint, which
    // dereferences it without a null check.
    explicit DetailCard(QWidget* parent) : QWidget(parent) { draw_at(600, 500); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        // A width or height of 1 or less keeps the previous image, so nothing is drawn for a
        // collapsed widget.
        if (width() > 1 && height() > 1)
            draw_at(width(), height());
        QWidget::resizeEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), qcolor(DETAIL_SURROUND));
        painter.drawPixmap(0, 0, *image_);
    }

private:
    void draw_at(int width, int height) {
        // Only the address is kept: the pixmap belongs to GraphicsHelper and has to stay alive
        // until the next draw_at replaces the pointer.
        image_ = &GraphicsHelper::create_rounded_rect_image(width, height, 8, DETAIL_FILL, DETAIL_SURROUND);
    }
    const QPixmap* image_ = nullptr;
};

} // namespace

// The context is held by reference and must outlive the tab. No page is read here, so the list
// stays empty until load_task_page is called.
TaskTab::TaskTab(QWidget* parent, NotesContext& context) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("task_tab"));
    set_background(this, COLOR_BG);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(0);

    list_view = new QWidget(this);
    list_view->setObjectName(QStringLiteral("task_list_view"));
    auto* list_layout = new QVBoxLayout(list_view);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(0);
    list_pane = new ListPane(list_view, COLOR_BG, CARD_GAP);
    paging_bar = new PagingBar(list_view, PagingBar::Style::right_aligned, NOTES_BAR,
                               [this](int page) { load_task_page(page); });
    // The stretch factor gives the pane the height the bar does not need, which keeps the bar at
    // the bottom even when there are few cards.
    list_layout->addWidget(list_pane, 1);
    list_layout->addWidget(paging_bar);
    layout->addWidget(list_view);

    detail_view = new QWidget(this);
    detail_view->setObjectName(QStringLiteral("task_detail_view"));
    set_background(detail_view, DETAIL_SURROUND);
    auto* detail_layout = new QVBoxLayout(detail_view);
    detail_layout->setContentsMargins(8, 8, 8, 8);
    auto* card = new DetailCard(detail_view);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(0, 0, 0, 0);
    detail_pane = new ListPane(card, DETAIL_FILL, 0);
    detail_pane->setObjectName(QStringLiteral("detail_pane"));
    card_layout->addWidget(detail_pane);
    detail_layout->addWidget(card);
    layout->addWidget(detail_view);
    // A hidden widget takes no room in a Qt layout, so the list view gets the whole tab at the
    // start.
    detail_view->hide();
}

Page<TaskRecord> TaskTab::load_tasks_from_db(int page, const std::optional<std::string>& date_filter) {
    try {
        return context_.database->get_tasks_paginated(page, PageState::PAGE_SIZE, date_filter);
    } catch (const std::exception& error) {
        print_line(std::string("Error loading tasks from database: ") + error.what());
        // The caller cannot tell this from a date without tasks: both lead to the empty state, and
        // only the printed line shows that reading failed.
        return {};
    }
}

void TaskTab::load_task_page(int page) {
    list_pane->clear();
    const Page<TaskRecord> tasks = load_tasks_from_db(page, context_.log_date_filter);
    paging.set(page, tasks.total);
    // The page's own records decide, not the total, so a page without records shows the message
    // whatever the total says.
    if (tasks.records.empty()) {
        show_empty_state(list_pane, QStringLiteral("No summaries found for this date"), *context_.icon_images,
                         context_.draw_empty_state);
    } else {
        for (const TaskRecord& task : tasks.records)
            create_task_item(task);
    }
    // The bar is drawn from the paging state, so this has to follow paging.set; the scroll region
    // likewise has to follow the adding of the cards.
    paging_bar->rebuild(paging);
    list_pane->update_scroll_region();
    list_pane->scroll_to_top();
}

void TaskTab::create_task_item(const TaskRecord& task) {
    auto* card = new CardFrame(nullptr, FIRST_CARD_WIDTH, CARD_HEIGHT);
    card->setCursor(Qt::PointingHandCursor);
    // The task is captured by value because the page it comes from is local to load_task_page and
    // is gone by the time of a click. The detail view therefore shows the task as it was when the
    // page was loaded.
    card->on_click = [this, task] { show_task_detail(task); };
    auto* layout = new QVBoxLayout(card);
    // At a card width of 530, the padding of 16 on both sides leaves 498 pixels, enough for texts
    // capped at 480.
    layout->setContentsMargins(CARD_PADDING, CARD_PADDING, CARD_PADDING, CARD_PADDING);
    layout->setSpacing(0);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    top->addWidget(new Badge(card, QString::fromStdString(task.category), category_look()));
    // The stretch takes the spare width, leaving the category at the left edge and pushing the
    // time and age badges to the right.
    top->addStretch(1);
    const QString created_at = QString::fromStdString(task.created_at);
    auto* time_badge = new Badge(card, format_time_from_datetime(created_at), time_look());
    time_badge->setObjectName(QStringLiteral("time_badge"));
    top->addWidget(time_badge);
    top->addSpacing(6);
    // The age is worked out once, against the context's clock, and is not recomputed here until
    // the page is loaded again.
    auto* age_badge =
        new Badge(card, get_duration_from_created_at(created_at, context_.clock->now()), time_look());
    age_badge->setObjectName(QStringLiteral("age_badge"));
    top->addWidget(age_badge);
    layout->addLayout(top);
    layout->addSpacing(10);

    const QString title = QString::fromStdString(task.title);
    QLabel* title_label = wrapped_text(card, shorten_words(title, TITLE_WORDS), CARD_TITLE_FONT,
                                       task.completed ? NOTES_SLATE : COLOR_WHITE, CardFrame::FILL, WRAP_WIDTH);
    title_label->setObjectName(QStringLiteral("card_title"));
    layout->addWidget(title_label);
    layout->addSpacing(6);
    // The description helper gets the full title, not the shortened one shown above it.
    QLabel* description =
        wrapped_text(card, task_card_description(title, QString::fromStdString(task.description)), CARD_TEXT_FONT,
                     task.completed ? NOTES_DONE_TEXT : NOTES_BODY_TEXT, CardFrame::FILL, WRAP_WIDTH);
    description->setObjectName(QStringLiteral("card_description"));
    layout->addWidget(description);
    // Spare height in the card collects below the texts instead of spreading them apart.
    layout->addStretch(1);
    list_pane->add_item(card);
}

void TaskTab::populate_task_detail(const TaskRecord& task) {
    // The pane is reused for each task, so the previous task's content has to go first.
    detail_pane->clear();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("task_detail"));
    set_background(content, DETAIL_FILL);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(DETAIL_PADDING, DETAIL_PADDING, DETAIL_PADDING, DETAIL_PADDING);
    layout->setSpacing(0);

    // Going back only switches the views and leaves this pane filled, so the button is not
    // destroyed while its own click is being handled.
    auto* back = new RoundedButton(content, 70, 28, 11, NOTES_CHIP, COLOR_WHITE, QStringLiteral("← Back"),
                                   [this] { show_task_list(); }, BACK_FONT.font());
    back->setObjectName(QStringLiteral("back_button"));
    layout->addWidget(back, 0, Qt::AlignLeft);
    layout->addSpacing(24);

    QLabel* title = wrapped_text(content, QString::fromStdString(task.title), DETAIL_TITLE_FONT, COLOR_WHITE,
                                 DETAIL_FILL, WRAP_WIDTH);
    title->setObjectName(QStringLiteral("detail_title"));
    layout->addWidget(title);
    layout->addSpacing(16);
    layout->addWidget(new Badge(content, QString::fromStdString(task.category), category_look()), 0, Qt::AlignLeft);
    layout->addSpacing(24);
    QLabel* heading = make_label(content, QStringLiteral("Description"), HEADING_FONT, NOTES_BLUE, DETAIL_FILL);
    layout->addWidget(heading, 0, Qt::AlignLeft);
    layout->addSpacing(10);
    const QString description = QString::fromStdString(task.description);
    // Trimming serves the test only: a description of just spaces or line breaks gets the fallback
    // sentence, while "  Call Bob" is shown with its leading spaces.
    QLabel* text = wrapped_text(content,
                                description.trimmed().isEmpty()
                                    ? QStringLiteral("No description available for this task.")
                                    : description,
                                CARD_TEXT_FONT, NOTES_BODY_TEXT, DETAIL_FILL, WRAP_WIDTH);
    text->setObjectName(QStringLiteral("detail_description"));
    layout->addWidget(text);
    detail_pane->add_item(content);
    detail_pane->update_scroll_region();
}

void TaskTab::show_task_detail(const TaskRecord& task) {
    // Filling the pane while the list is still showing means the previous task's details do not
    // appear first.
    populate_task_detail(task);
    detail_mode_ = true;
    list_view->hide();
    detail_view->show();
    // The pane may still be scrolled down from a longer task read before.
    detail_pane->scroll_to_top();
}

// The list is not reloaded, so it returns at the page it holds, including one that load_task_page
// rebuilt behind the detail view.
void TaskTab::show_task_list() {
    detail_mode_ = false;
    detail_view->hide();
    list_view->show();
}

} // namespace ozmi
