#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace ozmi {

// The flat dark look shared by the main window and the AI Notes window. Colours stay text, as "#rrggbb",
// because that is how the drawing helpers key their cache.
inline constexpr const char* COLOR_BG = "#0a0a0a";
inline constexpr const char* COLOR_CARD = "#111111";
inline constexpr const char* COLOR_ACCENT = "#00ff9d";
inline constexpr const char* COLOR_TEXT_WHITE = "#ffffff";
inline constexpr const char* COLOR_TEXT_GREY = "#888888";
inline constexpr const char* COLOR_RED = "#ff4444";

// Colours with a single use in the main window.
inline constexpr const char* COLOR_PILL_LISTENING = "#1a3a2a";
inline constexpr const char* COLOR_PILL_READY = "#222222";
inline constexpr const char* COLOR_TEXT_DIM = "#666666";
inline constexpr const char* COLOR_FOOTER = "#1a1a1a";
inline constexpr const char* COLOR_EDGE = "#2a2a2a";
inline constexpr const char* COLOR_LOG_FILL = "#0f0f0f";
inline constexpr const char* COLOR_LOG_TEXT = "#cccccc";
inline constexpr const char* COLOR_CHEVRON = "#7f8c8d";
inline constexpr const char* COLOR_TOOLTIP = "#2c3e50";
inline constexpr const char* COLOR_WHITE = "#ffffff";
inline constexpr const char* COLOR_BLACK = "#000000";

// The AI Notes window's palette: darker and bluer than the main window's, with the status and priority colours.
inline constexpr const char* NOTES_CANVAS = "#0d1117";
inline constexpr const char* NOTES_BAR = "#161b22";
inline constexpr const char* NOTES_PANEL = "#1a1a1a";
inline constexpr const char* NOTES_CHIP = "#21262d";
inline constexpr const char* NOTES_CHIP_HOVER = "#30363d";
inline constexpr const char* NOTES_MUTED = "#484f58";
inline constexpr const char* NOTES_SLATE = "#7f8c8d";
inline constexpr const char* NOTES_DONE_TEXT = "#5a6268";
inline constexpr const char* NOTES_BODY_TEXT = "#bdc3c7";
inline constexpr const char* NOTES_SOFT_TEXT = "#c9d1d9";
inline constexpr const char* NOTES_LIGHT_TEXT = "#ecf0f1";
inline constexpr const char* NOTES_BLUE = "#58a6ff";
inline constexpr const char* NOTES_GREEN = "#2ea043";
inline constexpr const char* NOTES_AMBER = "#d29922";
inline constexpr const char* NOTES_RED = "#da3633";

inline constexpr const char* UI_FONT_FAMILY = "DejaVu Sans";
inline constexpr const char* LOG_FONT_FAMILY = "Consolas";

// A font as the design names it; `font()` turns it into the toolkit's font.
struct FontSpec {
    const char* family;
    int points;
    bool bold;

    QFont font() const;
};

inline constexpr FontSpec FONT_MAIN{UI_FONT_FAMILY, 10, false};
inline constexpr FontSpec FONT_BOLD{UI_FONT_FAMILY, 10, true};
inline constexpr FontSpec FONT_HEADER{UI_FONT_FAMILY, 14, true};
inline constexpr FontSpec FONT_LABEL{UI_FONT_FAMILY, 9, true};

inline constexpr FontSpec FONT_SMALL{UI_FONT_FAMILY, 8, false};
inline constexpr FontSpec FONT_SMALL_BOLD{UI_FONT_FAMILY, 8, true};
inline constexpr FontSpec FONT_TOGGLE{UI_FONT_FAMILY, 11, true};
inline constexpr FontSpec FONT_DASH{UI_FONT_FAMILY, 12, true};
inline constexpr FontSpec FONT_GRIP{UI_FONT_FAMILY, 14, false};
inline constexpr FontSpec FONT_STAT_VALUE{UI_FONT_FAMILY, 16, true};
inline constexpr FontSpec FONT_LOG{LOG_FONT_FAMILY, 10, false};

inline QColor qcolor(const char* hex) {
    return QColor(QString::fromLatin1(hex));
}

} // namespace ozmi
