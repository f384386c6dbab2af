#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QHBoxLayout;

namespace ozmi {

// Where a tab stands in its listing. The page size is the same for every tab.
struct PageState {
    static constexpr int PAGE_SIZE = 10;

    int current_page = 1;
    std::int64_t total_count = 0;
    int total_pages = 1;

    // Takes the store's count for {page}: total pages is max(1, ceil(count / 10)).
    void set(int page, std::int64_t count);
};

// One entry between the arrows of a paging bar: a page button or a "...".
struct PageItem {
    enum class Kind { page, ellipsis };
    Kind kind = Kind::page;
    int number = 0;

    bool operator==(const PageItem&) const = default;
};

// The page buttons for {page} of {pages}: the pages within two of the current one, the first and last pages,
// and a "..." for every gap of more than one page. {widen_to_five} widens a window that touches an edge to five
// pages, as the centred bar does.
std::vector<PageItem> page_items(int page, int pages, bool widen_to_five);

// The bar under a tab's list, rebuilt after every page load; empty when there is only one page.
class PagingBar : public QWidget {
    Q_OBJECT

public:
    enum class Style {
        // "← Prev", the page buttons, "Next →" and "Page x of y (n total)", flush right.
        right_aligned,
        // "<", the page buttons and ">" in one black group in the middle.
        centred,
    };

    // {ellipsis_background} is the colour behind "..." ("#rrggbb"); {go_to_page} loads a page.
    PagingBar(QWidget* parent, Style style, const char* ellipsis_background, std::function<void(int page)> go_to_page);

    void rebuild(const PageState& state);

    // The texts of the arrows, page buttons and "..." in the order shown, and the info text, for tests and
    // screenshots alike.
    QStringList item_texts() const;

    static constexpr int INFO_GAP = 10;

private:
    void build_right_aligned(const PageState& state);
    void build_centred(const PageState& state);
    QWidget* make_page_buttons(QWidget* group, QHBoxLayout* layout, const PageState& state);
    void clear();

    const Style style_;
    const char* const ellipsis_background_;
    std::function<void(int)> go_to_page_;
    QHBoxLayout* layout_;
};

} // namespace ozmi
