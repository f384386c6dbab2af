#pragma once

#include "store/records.h"
#include "ui/notes/notes_context.h"
#include "ui/notes/paging_bar.h"

#include <QWidget>

#include <vector>

namespace ozmi {

class ListPane;

// The DICTATION tab: the stored utterances, ten a page, newest first, each card as tall as its text. Read-only.
class RecordsTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int FIRST_CARD_WIDTH = 560;
    static constexpr int CARD_GAP = 4;
    static constexpr int TEXT_WRAP_WIDTH = 520;

    RecordsTab(QWidget* parent, NotesContext& context);

    void load_log_page(int page);
    void refresh_records();
    void display_records(const std::vector<SpeechRecord>& records);
    void update_logs_scroll_region();

    PageState paging;
    ListPane* list_pane = nullptr;
    PagingBar* paging_bar = nullptr;

private:
    void create_record_item(const SpeechRecord& record, const QFontMetrics& metrics);

    NotesContext& context_;
};

} // namespace ozmi
