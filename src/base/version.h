#pragma once
// Version texts as machines announce them and update manifests offer them.

#include <QString>

namespace palvero {

// This build's version, from the project's own: what the node announces and compares.
inline constexpr const char *kAppVersion = PALVERO_VERSION;

// Is `a` newer than `b`? The part before "+" is split at "."; each piece keeps only its digits and
// reads as a number (0 when none or too large); missing pieces count as 0. So "0.15" > "0.14.2",
// "1.0.0-beta2" reads as 1.0.2 and "0.14.2+7" equals "0.14.2".
bool isNewerVersion(const QString &a, const QString &b);

} // namespace palvero
