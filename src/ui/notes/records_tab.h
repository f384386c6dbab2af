#pragma once

#include "store/records.h"
#include "ui/notes/notes_context.h"
#include "ui/notes/paging_bar.h"

#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QVBoxLayout;

namespace ozmi {

class ListPane;

// The DICTATION tab: the stored utterances, ten a page, newest first, each card as tall as its text. Read-only,
// but for the utterances whose group the AI digest set aside: each of those is marked as not digested, with the
// error, and its "Try again" returns the group to the next run.
class RecordsTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int FIRST_CARD_WIDTH = 560;
    static constexpr int CARD_GAP = 4;
    static constexpr int TEXT_WRAP_WIDTH = 520;
    // The set-aside mark's text leaves room for its "Try again" on the same line.
    static constexpr int MARK_WRAP_WIDTH = 440;

    RecordsTab(QWidget* parent, NotesContext& context);

    void load_log_page(int page);
    void refresh_records();
    void display_records(const std::vector<SpeechRecord>& records);
    void update_logs_scroll_region();

    PageState paging;
    ListPane* list_pane = nullptr;
    PagingBar* paging_bar = nullptr;

private:
    // {set_aside_error}: the error of a set-aside utterance's group; nothing for every other utterance.
    void create_record_item(const SpeechRecord& record, const QFontMetrics& metrics,
                            const std::optional<std::string>& set_aside_error);
    void add_set_aside_mark(QWidget* card, QVBoxLayout* layout, std::int64_t log_id, const std::string& error);

    NotesContext& context_;
};

} // namespace ozmi
