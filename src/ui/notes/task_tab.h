#pragma once

#include "store/records.h"
#include "ui/notes/notes_context.h"
#include "ui/notes/paging_bar.h"

#include <QWidget>

#include <optional>
#include <string>

class QLabel;

namespace ozmi {

class ListPane;

// The SUMMARY tab: the tasks the assistant made, ten a page, newest first, each a card that opens a detail view.
// Read-only.
class TaskTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int CARD_HEIGHT = 140;
    static constexpr int FIRST_CARD_WIDTH = 530;
    static constexpr int CARD_GAP = 6;
    static constexpr int CARD_PADDING = 16;
    static constexpr int WRAP_WIDTH = 480;
    static constexpr int TITLE_WORDS = 15;
    static constexpr int DETAIL_PADDING = 24;

    TaskTab(QWidget* parent, NotesContext& context);

    // The page from the store with the store's total; an empty page and 0 when reading fails.
    Page<TaskRecord> load_tasks_from_db(int page, const std::optional<std::string>& date_filter);
    // Rebuilds the list at {page} under the window's date filter. In detail mode the list is rebuilt behind the
    // detail view, which stays.
    void load_task_page(int page);
    void create_task_item(const TaskRecord& task);
    void show_task_detail(const TaskRecord& task);
    void show_task_list();
    bool in_detail_mode() const { return detail_mode_; }

    PageState paging;
    ListPane* list_pane = nullptr;
    PagingBar* paging_bar = nullptr;
    QWidget* list_view = nullptr;
    QWidget* detail_view = nullptr;
    ListPane* detail_pane = nullptr;

private:
    void populate_task_detail(const TaskRecord& task);

    NotesContext& context_;
    bool detail_mode_ = false;
};

} // namespace ozmi
