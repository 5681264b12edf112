#pragma once
// What the settings dialog saves, and the advice for a bridge that would not connect.

#include "store/settings.h"

#include <QVariantMap>
#include <optional>

namespace palvero::ui {

// The working copy of the dialog applied over `live`: the block list and the app password are
// always the live ones (they change at once elsewhere). Nothing when the port is a number
// outside 1 to 65535; a port that is no number at all becomes 45900.
std::optional<AppSettings> settingsFromDraft(const AppSettings &live, const QVariantMap &draft);

QString bridgeFailureAdvice(const std::optional<QString> &error);

} // namespace palvero::ui
