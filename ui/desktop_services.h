#pragma once
// Handing files, folders and links to the desktop, and what the desktop tells us: its light or
// dark preference and waking from sleep. All of it over the session's own services (xdg-open
// through QDesktopServices, the file manager and settings portals over D-Bus).

#include <QObject>
#include <QString>
#include <QUrl>
#include <QDBusVariant>
#include <functional>
#include <optional>

namespace palvero::ui {

// The pieces that reach outside the process, replaceable in tests.
struct DesktopOpeners {
    std::function<bool(const QUrl &)> openUrl;           // default application / file manager
    std::function<bool(const QString &path)> showItem;  // file manager with the item selected
    // A file in its program, a folder in the file manager; `failed` runs later when the desktop
    // had nothing to open it with.
    std::function<bool(const QString &path, std::function<void()> failed)> openLocal;
    static DesktopOpeners system();
};

// Opens a file in the desktop's program for it, or a folder in the file manager; false when
// nothing could be started. `failed` runs then, or later once the desktop says it has nothing to
// open it with.
bool openPath(const QString &path, std::function<void()> failed = {}, const DesktopOpeners &via = DesktopOpeners::system());
// Shows the file selected in the file manager; without one that answers, opens its folder.
bool revealPath(const QString &path, std::function<void()> failed = {}, const DesktopOpeners &via = DesktopOpeners::system());
// Opens the text as a link when it is one (it needs a scheme); false otherwise.
bool openLink(const QString &text, const DesktopOpeners &via = DesktopOpeners::system());

// The system's file choosers (the launcher registers them; without them every choice is cancelled).
// Each returns a local path, or an empty text when the user cancelled.
struct FileChooser {
    std::function<QString(const QString &title, const QString &suggestedPath)> save;
    std::function<QString(const QString &title, const QString &folder)> open;
    std::function<QStringList(const QString &title, const QString &folder)> openMany;
};
void setFileChooser(FileChooser chooser);
const FileChooser &fileChooser();

// The desktop's colour preference (the settings portal), and waking from sleep (logind).
class DesktopWatcher : public QObject {
    Q_OBJECT
public:
    explicit DesktopWatcher(QObject *parent = nullptr);
    // Dark, light, or nothing when the desktop states no preference or cannot be asked.
    std::optional<bool> prefersDark() const { return _prefersDark; }

Q_SIGNALS:
    void prefersDarkChanged();
    void resumed();

private Q_SLOTS:
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);
    void onPrepareForSleep(bool sleeping);

private:
    std::optional<bool> _prefersDark;
};

// The portal's "color-scheme" value: 1 dark, 2 light, anything else no preference.
std::optional<bool> darkFromColorScheme(uint value);

} // namespace palvero::ui
