#include "ui/notes/paging_bar.h"

#include "ui/clickable_label.h"
#include "ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace ozmi {

// Stores {page} as given, without checking it against the new page count, so the caller has to
// keep it in range.
void PageState::set(int page, std::int64_t count) {
    current_page = page;
    total_count = count;
    // Rounds up: with ten items a page, 20 items give 29 / 10 = 2 pages and 21 give 30 / 10 = 3.
    // No items give 0, which the next line raises to 1.
    const std::int64_t pages = (count + PAGE_SIZE - 1) / PAGE_SIZE;
    total_pages = static_cast<int>(std::max<std::int64_t>(1, pages));
}

// Shows up to two neighbours on each side of {page}, which must lie in 1..{pages}, and adds the
// first and last page when the range misses them. Page 6 of 12 gives 1 ... 4 5 6 7 8 ... 12.
std::vector<PageItem> page_items(int page, int pages, bool widen_to_five) {
    int start = std::max(1, page - 2);
    int end = std::min(pages, page + 2);
    // Near an edge the range is cut short and grows on the other side: page 1 of 12 goes from 1-3
    // to 1-5, and page 12 from 10-12 to 8-12. With fewer than five pages the limits stop it at the
    // pages there are, so page 4 of 4 shows 1-4.
    if (widen_to_five && end - start < 4) {
        if (start == 1)
            end = std::min(pages, start + 4);
        else if (end == pages)
            start = std::max(1, end - 4);
    }
    std::vector<PageItem> items;
    if (start > 1) {
        items.push_back({PageItem::Kind::page, 1});
        // Dots appear only where a number is left out: a range starting at 2 follows page 1
        // directly, while one starting at 3 hides page 2. The upper end works the same way.
        if (start > 2)
            items.push_back({PageItem::Kind::ellipsis, 0});
    }
    for (int number = start; number <= end; ++number)
        items.push_back({PageItem::Kind::page, number});
    if (end < pages) {
        if (end < pages - 1)
            items.push_back({PageItem::Kind::ellipsis, 0});
        items.push_back({PageItem::Kind::page, pages});
    }
    return items;
}

namespace {

constexpr FontSpec RIGHT_BAR_FONT{LOG_FONT_FAMILY, 8, false};
constexpr FontSpec RIGHT_BAR_CURRENT_FONT{LOG_FONT_FAMILY, 8, true};
constexpr FontSpec CENTRED_ARROW_FONT{UI_FONT_FAMILY, 12, false};
constexpr FontSpec CENTRED_PAGE_FONT{UI_FONT_FAMILY, 10, false};
constexpr FontSpec CENTRED_CURRENT_FONT{UI_FONT_FAMILY, 10, true};

// Three colour pairs for the states in `make_button`: normal, active for both hover and pressed,
// and disabled.
struct ButtonLook {
    const char* background;
    const char* text;
    const char* active_background;
    const char* active_text;
    const char* disabled_background;
    const char* disabled_text;
};

constexpr ButtonLook RIGHT_ARROW{NOTES_CHIP,       NOTES_LIGHT_TEXT, NOTES_CHIP_HOVER,
                                 NOTES_LIGHT_TEXT, NOTES_CANVAS,     NOTES_MUTED};
constexpr ButtonLook RIGHT_PAGE{NOTES_CHIP, NOTES_SLATE, NOTES_CHIP_HOVER, NOTES_LIGHT_TEXT, NOTES_CHIP, NOTES_SLATE};
constexpr ButtonLook RIGHT_CURRENT{NOTES_BLUE, COLOR_WHITE, NOTES_BLUE, COLOR_WHITE, NOTES_BLUE, COLOR_WHITE};
constexpr ButtonLook CENTRED_ARROW{COLOR_BLACK, COLOR_WHITE, NOTES_PANEL, COLOR_WHITE, COLOR_BLACK, NOTES_MUTED};
constexpr ButtonLook CENTRED_PAGE{COLOR_BLACK, NOTES_SLATE, NOTES_PANEL, COLOR_WHITE, COLOR_BLACK, NOTES_SLATE};
constexpr ButtonLook CENTRED_CURRENT{NOTES_GREEN, COLOR_WHITE, NOTES_GREEN, COLOR_WHITE, NOTES_GREEN, COLOR_WHITE};

QPushButton* make_button(QWidget* parent, const QString& text, const ButtonLook& look, const FontSpec& font,
                         int horizontal_padding) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(font.font());
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    // The first `arg` call fills %1 to %6 in a single pass and leaves %7 for the padding number in
    // the second.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: 3px %7px; }"
                       "QPushButton:hover, QPushButton:pressed { background: %3; color: %4; }"
                       "QPushButton:disabled { background: %5; color: %6; }")
            .arg(QLatin1String(look.background), QLatin1String(look.text), QLatin1String(look.active_background),
                 QLatin1String(look.active_text), QLatin1String(look.disabled_background),
                 QLatin1String(look.disabled_text))
            .arg(horizontal_padding));
    return button;
}

QLabel* make_plain(QWidget* parent, const QString& text, const char* color, const char* background,
                   const FontSpec& font) {
    QLabel* label = make_label(parent, text, font, color, background);
    label->setContentsMargins(4, 0, 4, 0);
    return label;
}

} // namespace

// The bar stays empty until the first `rebuild`. {ellipsis_background} is kept as a pointer, so
// its text must outlive the bar, as a string literal does.
PagingBar::PagingBar(QWidget* parent, Style style, const char* ellipsis_background,
                     std::function<void(int page)> go_to_page)
    : QWidget(parent), style_(style), ellipsis_background_(ellipsis_background), go_to_page_(std::move(go_to_page)),
      layout_(new QHBoxLayout(this)) {
    setObjectName(QStringLiteral("paging_bar"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void PagingBar::clear() {
    // A page button is deleted while its own click is being handled, so deletion waits for the event loop.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        // Stretches and spacings are layout items without a widget, so only the item itself is
        // deleted for them.
        if (QWidget* widget = item->widget()) {
            // `takeAt` removes the widget from the layout but not from its parent; without hiding
            // it, the old row would stay visible until the deferred deletion.
            widget->hide();
            widget->deleteLater();
        }
        // `takeAt` hands the item over to the caller. Deleting it does not delete the widget it
        // referred to.
        delete item;
    }
}

// With a single page the bar is left empty, and a row from an earlier, longer list is gone as
// well.
void PagingBar::rebuild(const PageState& state) {
    clear();
    if (state.total_pages <= 1)
        return;
    if (style_ == Style::right_aligned)
        build_right_aligned(state);
    else
        build_centred(state);
}

QWidget* PagingBar::make_page_buttons(QWidget* group, QHBoxLayout* layout, const PageState& state) {
    const bool centred = style_ == Style::centred;
    for (const PageItem& item : page_items(state.current_page, state.total_pages, centred)) {
        if (item.kind == PageItem::Kind::ellipsis) {
            auto* dots = make_plain(group, QStringLiteral("..."), NOTES_SLATE, ellipsis_background_,
                                    centred ? CENTRED_PAGE_FONT : RIGHT_BAR_FONT);
            dots->setObjectName(QStringLiteral("page_ellipsis"));
            layout->addWidget(dots);
            continue;
        }
        const bool current = item.number == state.current_page;
        const ButtonLook& look = centred ? (current ? CENTRED_CURRENT : CENTRED_PAGE)
                                         : (current ? RIGHT_CURRENT : RIGHT_PAGE);
        const FontSpec& font = centred ? (current ? CENTRED_CURRENT_FONT : CENTRED_PAGE_FONT)
                                       : (current ? RIGHT_BAR_CURRENT_FONT : RIGHT_BAR_FONT);
        QPushButton* button = make_button(group, QString::number(item.number), look, font, 8);
        button->setObjectName(QStringLiteral("page_button_%1").arg(item.number));
        if (!current)
            connect(button, &QPushButton::clicked, this, [this, number = item.number] { go_to_page_(number); });
        layout->addWidget(button);
    }
    return group;
}

void PagingBar::build_right_aligned(const PageState& state) {
    layout_->addStretch(1);
    const int page = state.current_page;
    const int pages = state.total_pages;

    QPushButton* prev = make_button(this, QStringLiteral("← Prev"), RIGHT_ARROW, RIGHT_BAR_FONT, 10);
    prev->setObjectName(QStringLiteral("prev_button"));
    prev->setEnabled(page > 1);
    connect(prev, &QPushButton::clicked, this, [this, page] { go_to_page_(std::max(1, page - 1)); });
    layout_->addWidget(prev);

    auto* group = new QWidget(this);
    group->setObjectName(QStringLiteral("page_group"));
    set_background(group, COLOR_BLACK);
    auto* group_layout = new QHBoxLayout(group);
    group_layout->setContentsMargins(4, 0, 4, 0);
    group_layout->setSpacing(2);
    layout_->addWidget(make_page_buttons(group, group_layout, state));

    QPushButton* next = make_button(this, QStringLiteral("Next →"), RIGHT_ARROW, RIGHT_BAR_FONT, 10);
    next->setObjectName(QStringLiteral("next_button"));
    next->setEnabled(page < pages);
    connect(next, &QPushButton::clicked, this, [this, page, pages] { go_to_page_(std::min(pages, page + 1)); });
    layout_->addWidget(next);

    layout_->addSpacing(INFO_GAP);
    QLabel* info = make_plain(this,
                              QStringLiteral("Page %1 of %2 (%3 total)").arg(page).arg(pages).arg(state.total_count),
                              NOTES_SLATE, COLOR_BLACK, RIGHT_BAR_FONT);
    info->setObjectName(QStringLiteral("page_info"));
    layout_->addWidget(info);
}

// Here the arrows share one group with the page numbers, and equal stretches on both sides keep
// that group in the middle. The order of the calls is the order on screen.
void PagingBar::build_centred(const PageState& state) {
    const int page = state.current_page;
    const int pages = state.total_pages;
    layout_->addStretch(1);
    auto* group = new QWidget(this);
    group->setObjectName(QStringLiteral("page_group"));
    set_background(group, COLOR_BLACK);
    auto* group_layout = new QHBoxLayout(group);
    group_layout->setContentsMargins(4, 2, 4, 2);
    group_layout->setSpacing(2);

    QPushButton* prev = make_button(group, QStringLiteral("<"), CENTRED_ARROW, CENTRED_ARROW_FONT, 8);
    prev->setObjectName(QStringLiteral("prev_button"));
    prev->setEnabled(page > 1);
    connect(prev, &QPushButton::clicked, this, [this, page] { go_to_page_(std::max(1, page - 1)); });
    group_layout->addWidget(prev);
    make_page_buttons(group, group_layout, state);
    QPushButton* next = make_button(group, QStringLiteral(">"), CENTRED_ARROW, CENTRED_ARROW_FONT, 8);
    next->setObjectName(QStringLiteral("next_button"));
    next->setEnabled(page < pages);
    connect(next, &QPushButton::clicked, this, [this, page, pages] { go_to_page_(std::min(pages, page + 1)); });
    group_layout->addWidget(next);

    layout_->addWidget(group);
    layout_->addStretch(1);
}

// Reads the layout and not the child widgets, so a row that `clear` has removed but the event loop
// has not yet deleted does not show up.
QStringList PagingBar::item_texts() const {
    QStringList texts;
    // A `std::function` lets the lambda call itself by name. It goes down into widgets that are
    // neither button nor label, such as the page group, so the texts come out in screen order.
    std::function<void(const QLayout*)> collect = [&](const QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* widget = layout->itemAt(i)->widget();
            if (widget == nullptr)
                continue;
            if (auto* button = qobject_cast<QPushButton*>(widget))
                texts << button->text();
            else if (auto* label = qobject_cast<QLabel*>(widget))
                texts << label->text();
            else if (widget->layout() != nullptr)
                collect(widget->layout());
        }
    };
    collect(layout_);
    return texts;
}

} // namespace ozmi
