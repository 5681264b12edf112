#include "theme.h"

#include <cmath>

namespace palvero::ui {

ChatColors ChatColors::light()
{
    return {QColor::fromRgba(0xFFF1F4F3), QColor::fromRgba(0xFFFFFFFF), QColor::fromRgba(0xFFDCE3E1),
            QColor::fromRgba(0xFFD9EEEB), QColor::fromRgba(0xFF17211F), QColor::fromRgba(0xFF5E6B68),
            QColor::fromRgba(0xFFD5DCDA), QColor::fromRgba(0xFF0E7C7B), QColor::fromRgba(0xFFC0392B)};
}

ChatColors ChatColors::dark()
{
    return {QColor::fromRgba(0xFF101615), QColor::fromRgba(0xFF1B2321), QColor::fromRgba(0xFF2A3431),
            QColor::fromRgba(0xFF123B38), QColor::fromRgba(0xFFE2EBE9), QColor::fromRgba(0xFF93A29E),
            QColor::fromRgba(0xFF2A3431), QColor::fromRgba(0xFF5CC3BF), QColor::fromRgba(0xFFF08A7E)};
}

namespace {
QColor blend(const QColor &a, const QColor &b, double t)
{
    auto mix = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}
} // namespace

ChatColors ChatColors::lerp(const ChatColors &o, double t) const
{
    return {blend(background, o.background, t), blend(surface, o.surface, t), blend(border, o.border, t),
            blend(ownBubble, o.ownBubble, t),   blend(text, o.text, t),       blend(mutedText, o.mutedText, t),
            blend(rule, o.rule, t),             blend(accent, o.accent, t),   blend(danger, o.danger, t)};
}

} // namespace palvero::ui
