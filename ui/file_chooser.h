#pragma once
// The desktop's own file chooser through the XDG desktop portal: the dialog the user knows, in
// the desktop's language, also for a program in a sandbox.

#include <QString>
#include <QStringList>
#include <optional>

namespace palvero::ui {

struct PortalChoice {
    QString title;
    QString folder;        // where it opens; "" leaves it to the desktop
    QString suggestedName; // saving only
    bool save = false;
    bool multiple = false;
};

// The chosen local paths, empty when the user cancelled; nullopt when no portal answered (the
// caller shows a dialog of its own instead). Waits in a loop of its own, as a modal dialog does.
std::optional<QStringList> choosePortalFiles(const PortalChoice &choice);

// The folder the last chooser ended in (kept per profile), or "" when none was used yet.
QString lastChooserFolder();
void rememberChooserFolder(const QString &chosenPath);

} // namespace palvero::ui
