#pragma once

#include "store/records.h"
#include "ui/notes/notes_context.h"
#include "ui/notes/paging_bar.h"

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>



namespace ozmi {

class ListPane;

// One action as the TASK tab shows it, with the priority borrowed from the newest task of its utterance.
struct ActionItem {
    std::optional<std::int64_t> id;
    std::string title;
    std::string due;
    std::string status = "todo";
    bool completed = false;
    std::string priority = "medium";
};

// The badge of a status or a priority: its text and its fill.
struct BadgeWords {
    QString text;
    const char* fill;
};
// "done" is Done in green, "snoozed" Snoozed in amber, anything else Todo in grey; compared in lower case.
BadgeWords status_badge(const std::string& status);
// HIGH in red, MEDIUM in amber, LOW in blue, anything else in upper case in amber.
BadgeWords priority_badge(const std::string& priority);

// The TASK tab: the assistant's actions, ten a page, newest first, with a check-box that marks one done and a
// context menu that snoozes it. The only tab that writes, and it goes back to page 1 after every write.
class ActionTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int CARD_HEIGHT = 70;
    static constexpr int FIRST_CARD_WIDTH = 530;
    static constexpr int CARD_GAP = 6;
    static constexpr int TITLE_WRAP_WIDTH = 300;

    ActionTab(QWidget* parent, NotesContext& context);

    // The page with every action's priority looked up; an empty page and 0 when reading fails.
    Page<ActionItem> load_actions_from_db(int page, const std::optional<std::string>& date_filter);
    void load_action_page(int page);
    void refresh_action_list();
    void create_action_item(const ActionItem& action);

    void on_checkbox_change(const ActionItem& action, bool ticked);
    void snooze_action(const ActionItem& action);
    void unsnooze_action(const ActionItem& action);
    void show_context_menu(const ActionItem& action, const QPoint& global_position);

    // The menu while it is open.
    QMenu* context_menu() const { return menu_; }

    PageState paging;
    ListPane* list_pane = nullptr;
    PagingBar* paging_bar = nullptr;

private:
    void write_status(const ActionItem& action, const std::string& status, bool completed);

    NotesContext& context_;
    QPointer<QMenu> menu_;
};

} // namespace ozmi
