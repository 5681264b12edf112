#include "ui/theme.h"
#include "ui/view_registry.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <cmath>

namespace palvero::ui {

ChatColors ChatColors::light()
{
    // Values are matched to the fields by position, so their order must follow the declaration in
    // the struct; two swapped entries still compile. The leading FF byte is the alpha.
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
    // Each channel is rounded to the nearest integer, not truncated: 241 to 16 at t = 0.5 gives
    // 128.5, hence 129. At t = 1 the result is exactly y.
    auto mix = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}
// fromRgb ignores the alpha byte and makes the colour opaque, so the six-digit constants below
// work; fromRgba would make them fully transparent.
QColor rgb(QRgb v) { return QColor::fromRgb(v); }
} // namespace

ChatColors ChatColors::lerp(const ChatColors &o, double t) const
{
    return {blend(background, o.background, t), blend(surface, o.surface, t), blend(border, o.border, t),
            blend(ownBubble, o.ownBubble, t),   blend(text, o.text, t),       blend(mutedText, o.mutedText, t),
            blend(rule, o.rule, t),             blend(accent, o.accent, t),   blend(danger, o.danger, t)};
}

MaterialScheme MaterialScheme::light()
{
    // Also positional, 22 values for 22 fields. A missing last entry would compile and leave an
    // invalid QColor in that slot.
    return {rgb(0x006a69), rgb(0xffffff), rgb(0x9cf1ef), rgb(0x00504f), rgb(0xcce8e7), rgb(0x324b4b),
            rgb(0xba1a1a), rgb(0xf4fbfa), rgb(0x161d1c), rgb(0xdae5e3), rgb(0x3f4948), rgb(0x6f7978),
            rgb(0xbec9c8), rgb(0x2b3231), rgb(0xecf2f1), rgb(0xeff5f4), rgb(0xe9efee), rgb(0xe3e9e8),
            rgb(0xd2e4ff), rgb(0x334863), rgb(0xffdad6), rgb(0x93000a)};
}

MaterialScheme MaterialScheme::dark()
{
    return {rgb(0x80d5d3), rgb(0x003736), rgb(0x00504f), rgb(0x9cf1ef), rgb(0x324b4b), rgb(0xcce8e7),
            rgb(0xffb4ab), rgb(0x0e1514), rgb(0xdde4e3), rgb(0x3f4948), rgb(0xbec9c8), rgb(0x889392),
            rgb(0x3f4948), rgb(0xdde4e3), rgb(0x2b3231), rgb(0x161d1c), rgb(0x1a2120), rgb(0x252b2b),
            rgb(0x334863), rgb(0xd2e4ff), rgb(0x93000a), rgb(0xffdad6)};
}

MaterialScheme MaterialScheme::lerp(const MaterialScheme &o, double t) const
{
    return {blend(primary, o.primary, t),
            blend(onPrimary, o.onPrimary, t),
            blend(primaryContainer, o.primaryContainer, t),
            blend(onPrimaryContainer, o.onPrimaryContainer, t),
            blend(secondaryContainer, o.secondaryContainer, t),
            blend(onSecondaryContainer, o.onSecondaryContainer, t),
            blend(error, o.error, t),
            blend(surface, o.surface, t),
            blend(onSurface, o.onSurface, t),
            blend(surfaceVariant, o.surfaceVariant, t),
            blend(onSurfaceVariant, o.onSurfaceVariant, t),
            blend(outline, o.outline, t),
            blend(outlineVariant, o.outlineVariant, t),
            blend(inverseSurface, o.inverseSurface, t),
            blend(inverseOnSurface, o.inverseOnSurface, t),
            blend(surfaceContainerLow, o.surfaceContainerLow, t),
            blend(surfaceContainer, o.surfaceContainer, t),
            blend(surfaceContainerHigh, o.surfaceContainerHigh, t),
            blend(tertiaryContainer, o.tertiaryContainer, t),
            blend(onTertiaryContainer, o.onTertiaryContainer, t),
            blend(errorContainer, o.errorContainer, t),
            blend(onErrorContainer, o.onErrorContainer, t)};
}

ThemeState::ThemeState(bool dark, QObject *parent)
    : QObject(parent), _dark(dark), _chat(dark ? ChatColors::dark() : ChatColors::light()),
      _scheme(dark ? MaterialScheme::dark() : MaterialScheme::light())
{
    _switch.setDuration(kSwitchMs);
    _switch.setStartValue(0.0);
    _switch.setEndValue(1.0);
    // The target is looked up from _dark at every step, so setDark must set _dark and both
    // snapshots before it starts the animation.
    connect(&_switch, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        const double t = v.toDouble();
        _chat = _chatFrom.lerp(_dark ? ChatColors::dark() : ChatColors::light(), t);
        _scheme = _schemeFrom.lerp(_dark ? MaterialScheme::dark() : MaterialScheme::light(), t);
        Q_EMIT colorsChanged();
    });
}

void ThemeState::setDark(bool dark, bool animated)
{
    // Repeating the current value emits nothing and leaves a running blend to finish.
    if (dark == _dark) return;
    _dark = dark;
    // start() does nothing on an animation that is already running, so without this stop a switch
    // back would carry on from the old t instead of 0.
    _switch.stop();
    // From what is on screen now, so a switch back in the middle does not jump.
    _chatFrom = _chat;
    _schemeFrom = _scheme;
    // Listeners see the new dark() here while the colour getters still return the old colours.
    Q_EMIT darkChanged();
    if (animated) {
        _switch.start();
    } else {
        _chat = dark ? ChatColors::dark() : ChatColors::light();
        _scheme = dark ? MaterialScheme::dark() : MaterialScheme::light();
        Q_EMIT colorsChanged();
    }
}

bool loadAppFonts()
{
    // The static initialiser runs once, so later calls return the first result, even a failure.
    // Qt's font database needs a QGuiApplication, which must exist before the first call.
    static const bool loaded = [] {
        bool ok = true;
        // addApplicationFont returns -1 on failure. It stands left of && so that the remaining
        // files are still registered after one has failed.
        for (const char *file : {"BeVietnamPro-Regular", "BeVietnamPro-Medium", "BeVietnamPro-SemiBold",
                                 "BeVietnamPro-Bold", "MaterialIconsOutlined"})
            ok = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/%1.ttf").arg(QLatin1String(file))) >= 0 && ok;
        // The text face has no emoji: they come from the desktop's colour emoji font.
        QFont::insertSubstitution(QStringLiteral("BeVietnamPro"), QStringLiteral("Noto Color Emoji"));
        return ok;
    }();
    return loaded;
}

} // namespace palvero::ui
