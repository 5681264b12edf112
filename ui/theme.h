#pragma once
// The nine colours every screen reads, light and dark, and the blend used while the theme
// switches.

#include <QColor>

namespace palvero::ui {

struct ChatColors {
    QColor background, surface, border, ownBubble, text, mutedText, rule, accent, danger;

    static ChatColors light();
    static ChatColors dark();
    // Each slot on its own, linearly; t = 0 gives this set, t = 1 the other.
    ChatColors lerp(const ChatColors &other, double t) const;
    bool operator==(const ChatColors &) const = default;
};

inline constexpr QRgb kSeedColor = 0xFF0E7C7B;

} // namespace palvero::ui
