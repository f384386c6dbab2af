#include "ui/notes/records_tab.h"

#include "base/console.h"
#include "store/database.h"
#include "ui/clickable_label.h"
#include "ui/hover_tooltip.h"
#include "ui/notes/badge.h"
#include "ui/notes/card_frame.h"
#include "ui/notes/empty_state.h"
#include "ui/notes/list_pane.h"
#include "ui/notes/notes_text.h"
#include "ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <exception>
#include <map>

namespace ozmi {

namespace {

constexpr FontSpec TIME_FONT{UI_FONT_FAMILY, 8, false};
constexpr FontSpec TEXT_FONT{UI_FONT_FAMILY, 9, false};

constexpr FontSpec MARK_FONT{UI_FONT_FAMILY, 8, false};
constexpr FontSpec RETRY_FONT{UI_FONT_FAMILY, 8, true};

QString set_aside_text(const std::string& error) {
    return QStringLiteral("Not digested: ") + QString::fromStdString(error);
}

// The mark's height on top of the text's: its wrapped lines and the space above them.
int set_aside_mark_height(const std::string& error) {
    const QFontMetrics metrics(MARK_FONT.font());
    const QRect lines = metrics.boundingRect(QRect(0, 0, RecordsTab::MARK_WRAP_WIDTH, 100000), Qt::TextWordWrap,
                                             set_aside_text(error));
    return lines.height() + 6;
}

BadgeLook applications_look() {
    return {FontSpec{UI_FONT_FAMILY, 7, true}.font(), 20, 16, 40, NOTES_CHIP, NOTES_SOFT_TEXT};
}

} // namespace

RecordsTab::RecordsTab(QWidget* parent, NotesContext& context) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("records_tab"));
    set_background(this, COLOR_BG);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    list_pane = new ListPane(this, COLOR_BG, CARD_GAP);
    paging_bar = new PagingBar(this, PagingBar::Style::right_aligned, NOTES_CANVAS,
                               [this](int page) { load_log_page(page); });
    layout->addWidget(list_pane, 1);
    layout->addWidget(paging_bar);
}

void RecordsTab::load_log_page(int page) {
    list_pane->clear();
    try {
        const Page<SpeechRecord> records =
            context_.database->get_speech_paginated(page, PageState::PAGE_SIZE, context_.log_date_filter);
        paging.set(page, records.total);
        display_records(records.records);
    } catch (const std::exception& error) {
        print_line(std::string("Error fetching records: ") + error.what());
        // The page number stays where it was; only the counts say there is nothing.
        paging.total_count = 0;
        paging.total_pages = 1;
        display_records({});
    }
    paging_bar->rebuild(paging);
    update_logs_scroll_region();
    list_pane->scroll_to_top();
}

void RecordsTab::refresh_records() { load_log_page(1); }

void RecordsTab::display_records(const std::vector<SpeechRecord>& records) {
    if (records.empty()) {
        show_empty_state(list_pane, QStringLiteral("No speech logs found for this date"), *context_.icon_images,
                         context_.draw_empty_state);
    } else {
        std::vector<std::int64_t> ids;
        for (const SpeechRecord& record : records)
            ids.push_back(record.id);
        const std::map<std::int64_t, std::string> set_aside = context_.database->get_set_aside_errors(ids);
        const QFontMetrics metrics(record_measuring_font());
        for (const SpeechRecord& record : records) {
            const auto found = set_aside.find(record.id);
            create_record_item(record, metrics,
                               found == set_aside.end() ? std::nullopt : std::optional<std::string>(found->second));
        }
    }
    update_logs_scroll_region();
}

void RecordsTab::update_logs_scroll_region() { list_pane->update_scroll_region(); }

void RecordsTab::create_record_item(const SpeechRecord& record, const QFontMetrics& metrics,
                                    const std::optional<std::string>& set_aside_error) {
    const QString text = QString::fromStdString(record.speech_text);
    const int mark_height = set_aside_error ? set_aside_mark_height(*set_aside_error) : 0;
    auto* card = new CardFrame(nullptr, FIRST_CARD_WIDTH, estimate_record_height(text, metrics) + mark_height);
    // The header row sits 24 px in from the card's edges: 12 px of the card's padding and 12 px of its own. The
    // text starts at the same left edge, under the time, and gets exactly its 520 px wrap width on the 560 px
    // card, so that it wraps where the height estimate assumed it would; that leaves 16 px on its right.
    constexpr int inset = 24;
    constexpr int text_right = FIRST_CARD_WIDTH - inset - TEXT_WRAP_WIDTH;
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(inset, 8 + 8, text_right, 8);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, inset - text_right, 0);
    QLabel* time = make_label(card, record_time_of_day(QString::fromStdString(record.timestamp)), TIME_FONT,
                              NOTES_SLATE, CardFrame::FILL);
    time->setObjectName(QStringLiteral("record_time"));
    time->setTextFormat(Qt::PlainText);
    header->addWidget(time);
    header->addStretch(1);
    const QString applications = QString::fromStdString(record.application_name);
    if (!applications.isEmpty()) {
        auto* badge = new Badge(card, applications_badge_text(applications), applications_look());
        badge->setObjectName(QStringLiteral("apps_badge"));
        const QString tip = QStringLiteral("Apps: ") + applications;
        if (context_.create_tooltip)
            context_.create_tooltip(badge, tip);
        else
            new HoverTooltip(badge, tip);
        header->addWidget(badge);
    }
    layout->addLayout(header);
    layout->addSpacing(4);

    QLabel* body = make_label(card, text, TEXT_FONT, NOTES_LIGHT_TEXT, CardFrame::FILL);
    body->setObjectName(QStringLiteral("record_text"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setMaximumWidth(TEXT_WRAP_WIDTH);
    body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(body);
    if (set_aside_error)
        add_set_aside_mark(card, layout, record.id, *set_aside_error);
    layout->addSpacing(8);
    layout->addStretch(1);
    list_pane->add_item(card);
}

void RecordsTab::add_set_aside_mark(QWidget* card, QVBoxLayout* layout, std::int64_t log_id,
                                    const std::string& error) {
    layout->addSpacing(6);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    QLabel* mark = make_label(card, set_aside_text(error), MARK_FONT, NOTES_AMBER, CardFrame::FILL);
    mark->setObjectName(QStringLiteral("set_aside_mark"));
    mark->setTextFormat(Qt::PlainText);
    mark->setWordWrap(true);
    mark->setFixedWidth(MARK_WRAP_WIDTH);
    mark->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(mark, 0, Qt::AlignTop);
    row->addStretch(1);
    auto* retry = new ClickableLabel(card, QStringLiteral("Try again"));
    retry->setObjectName(QStringLiteral("try_again"));
    retry->set_look(NOTES_BLUE, CardFrame::FILL, RETRY_FONT);
    retry->setCursor(Qt::PointingHandCursor);
    // The group goes back among the waiting ones and is sent at the next run; the page shows it unmarked at once.
    retry->on_click = [this, log_id] {
        context_.database->retry_set_aside_group(log_id);
        load_log_page(paging.current_page);
    };
    row->addWidget(retry, 0, Qt::AlignTop);
    layout->addLayout(row);
}

} // namespace ozmi
