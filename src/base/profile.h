#pragma once
// Where a profile lives: picked by PALVERO_PROFILE so several copies can run side by side.

#include <QString>

namespace palvero {

QString _profile(); // "" when PALVERO_PROFILE is unset or empty

struct ProfilePaths {
    QString profile;       // "" for the default profile
    QString profileDir;    // <base>/default or <base>/profile-<name>
    QString identityFile;  // <profile>/identity.json
    QString dataDir;       // <profile>/data
    QString downloadsBase; // the user's download folder, else <profile>/downloads
    QString downloadDir;   // <downloads base>/Palvero or /Palvero (<name>)
    QString defaultName;   // host name up to its first ".", plus " (<name>)"

    // Pure: everything from the given inputs. An empty downloads location means there is none.
    static ProfilePaths resolve(const QString &profile, const QString &appSupportBase,
                                const QString &downloadsLocation, const QString &hostName);
    // From the environment, the XDG folders and the machine's host name.
    static ProfilePaths fromEnvironment();
};

QString appSupportBase();     // $XDG_DATA_HOME/Palvero
QString downloadsLocation(); // the XDG download folder, or "" when there is none

} // namespace palvero
