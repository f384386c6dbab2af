#include "ui/live_log_view.h"

#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

namespace ozmi {

namespace {

// The plain-text layout ignores block margins, which is how a rich-text view spaces its lines: there the four
// pixels below one line and above the next collapse into one gap, and the first line starts at the top. This
// layout makes every block that much taller instead; the view paints, scrolls and hit-tests by these rectangles.
class SpacedLineLayout : public QPlainTextDocumentLayout {
public:
    SpacedLineLayout(QTextDocument* document, int spacing) : QPlainTextDocumentLayout(document), spacing_(spacing) {}

    QRectF blockBoundingRect(const QTextBlock& block) const override {
        const QRectF rect = QPlainTextDocumentLayout::blockBoundingRect(block);
        if (!block.isValid() || !block.isVisible())
            return rect;
        return rect.adjusted(0, 0, 0, spacing_);
    }

private:
    int spacing_;
};

} // namespace

LiveLogView::LiveLogView(int line_spacing, QWidget* parent) : QPlainTextEdit(parent) {
    auto* const text = new QTextDocument(this);
    text->setDocumentLayout(new SpacedLineLayout(text, line_spacing));
    setDocument(text);
    // Every message ends with a line end, so the last block is the empty line after it: one more than the lines.
    document()->setMaximumBlockCount(MAX_LINES + 1);
}

void LiveLogView::append_line(const QString& text) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text + QLatin1Char('\n'));
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

} // namespace ozmi
