#pragma once
// The nine colours every screen reads, light and dark, the Material scheme grown from the seed,
// and the live theme the views bind to, which blends over 200 ms when the desktop switches.

#include <QColor>
#include <QObject>
#include <QVariantAnimation>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "ui/view_registry.h"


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

// The Material 3 tonal-spot scheme of kSeedColor (computed once with the reference colour
// utilities; the values are fixed, so they live here as constants).
struct MaterialScheme {
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer, secondaryContainer, onSecondaryContainer,
        error, surface, onSurface, surfaceVariant, onSurfaceVariant, outline, outlineVariant, inverseSurface,
        inverseOnSurface, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, tertiaryContainer,
        onTertiaryContainer, errorContainer, onErrorContainer;

    static MaterialScheme light();
    static MaterialScheme dark();
    MaterialScheme lerp(const MaterialScheme &other, double t) const;
    bool operator==(const MaterialScheme &) const = default;
};

class ThemeState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(int tooltipDelay READ tooltipDelay CONSTANT)
    Q_PROPERTY(int tooltipTimeout READ tooltipTimeout CONSTANT)
#define PALVERO_COLOR(group, name) \
    Q_PROPERTY(QColor name READ name NOTIFY colorsChanged) \
public: \
    QColor name() const { return group.name; } \
private:
    PALVERO_COLOR(_chat, background)
    PALVERO_COLOR(_chat, surface)
    PALVERO_COLOR(_chat, border)
    PALVERO_COLOR(_chat, ownBubble)
    PALVERO_COLOR(_chat, text)
    PALVERO_COLOR(_chat, mutedText)
    PALVERO_COLOR(_chat, rule)
    PALVERO_COLOR(_chat, accent)
    PALVERO_COLOR(_chat, danger)
    PALVERO_COLOR(_scheme, primary)
    PALVERO_COLOR(_scheme, onPrimary)
    PALVERO_COLOR(_scheme, primaryContainer)
    PALVERO_COLOR(_scheme, onPrimaryContainer)
    PALVERO_COLOR(_scheme, secondaryContainer)
    PALVERO_COLOR(_scheme, onSecondaryContainer)
    PALVERO_COLOR(_scheme, error)
    PALVERO_COLOR(_scheme, onSurface)
    PALVERO_COLOR(_scheme, surfaceVariant)
    PALVERO_COLOR(_scheme, onSurfaceVariant)
    PALVERO_COLOR(_scheme, outline)
    PALVERO_COLOR(_scheme, outlineVariant)
    PALVERO_COLOR(_scheme, inverseSurface)
    PALVERO_COLOR(_scheme, inverseOnSurface)
    PALVERO_COLOR(_scheme, surfaceContainerLow)
    PALVERO_COLOR(_scheme, surfaceContainer)
    PALVERO_COLOR(_scheme, surfaceContainerHigh)
    PALVERO_COLOR(_scheme, tertiaryContainer)
    PALVERO_COLOR(_scheme, onTertiaryContainer)
    PALVERO_COLOR(_scheme, errorContainer)
    PALVERO_COLOR(_scheme, onErrorContainer)
#undef PALVERO_COLOR
    Q_PROPERTY(QColor schemeSurface READ schemeSurface NOTIFY colorsChanged)

public:
    static constexpr int kSwitchMs = 200;

    explicit ThemeState(bool dark = false, QObject *parent = nullptr);
    bool dark() const { return _dark; }
    // Blends from the colours shown now to the other set; `animated` false jumps at once.
    void setDark(bool dark, bool animated = true);
    QString fontFamily() const { return QStringLiteral("BeVietnamPro"); }
    int tooltipDelay() const { return 600; }
    // A tip goes by itself: one left showing covers the messages under the pointer.
    int tooltipTimeout() const { return 4000; }
    QColor schemeSurface() const { return _scheme.surface; }
    const ChatColors &chat() const { return _chat; }
    const MaterialScheme &scheme() const { return _scheme; }

Q_SIGNALS:
    void darkChanged();
    void colorsChanged();

private:
    bool _dark;
    ChatColors _chat, _chatFrom;
    MaterialScheme _scheme, _schemeFrom;
    QVariantAnimation _switch;
};

// Registers the shipped font family once; false when the files could not be loaded.
bool loadAppFonts();

// The views' Theme is the window's own, not one the engine would make.
struct ThemeSingleton {
    Q_GADGET
    QML_FOREIGN(palvero::ui::ThemeState)
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON
public:
    static ThemeState *create(QQmlEngine *engine, QJSEngine *) { return provided<ThemeState>(engine); }
};

} // namespace palvero::ui
