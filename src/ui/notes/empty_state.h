#pragma once

#include "ui/icon_set.h"

#include <QImage>
#include <QString>

#include <functional>

namespace ozmi {

class ListPane;

// The key under which the drawn clipboard is kept in the main window's icon set, for every later empty state.
inline constexpr const char* EMPTY_STATE_ICON = "empty_state";

// The empty list's clipboard, 120 x 120 on transparent, outlined in the card colours.
QImage draw_empty_state_illustration();

// Puts the clipboard and {message} into {pane}, centred with 60 px above and below. The clipboard is drawn by
// {draw} the first time and then taken from {icons}. When drawing fails the console is told and a "📋" glyph
// stands in; the next empty state tries again.
void show_empty_state(ListPane* pane, const QString& message, IconImages& icons,
                      const std::function<QImage()>& draw = draw_empty_state_illustration);

} // namespace ozmi
