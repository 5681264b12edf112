/*
 * Works out where a profile keeps its files and what name it shows. resolve only combines its
 * arguments and touches no disk, while fromEnvironment supplies them from the running system. A
 * named profile gets its own profile and download folders, so copies running side by side stay
 * apart.
 */
#include "base/profile.h"

#include <QDir>
#include <QSysInfo>
#include <QStandardPaths>

namespace palvero {

QString _profile() { return qEnvironmentVariable("PALVERO_PROFILE"); }

ProfilePaths ProfilePaths::resolve(const QString &profile, const QString &base,
                                   const QString &downloads, const QString &hostName)
{
    ProfilePaths p;
    p.profile = profile;
    // The prefix keeps a profile that is itself named "default" in profile-default, away from the
    // unnamed one.
    p.profileDir = QDir(base).filePath(profile.isEmpty() ? QStringLiteral("default")
                                                         : QStringLiteral("profile-") + profile);
    p.identityFile = QDir(p.profileDir).filePath(QStringLiteral("identity.json"));
    p.dataDir = QDir(p.profileDir).filePath(QStringLiteral("data"));
    p.downloadsBase = downloads.isEmpty() ? QDir(p.profileDir).filePath(QStringLiteral("downloads")) : downloads;
    p.downloadDir = QDir(p.downloadsBase)
                        .filePath(profile.isEmpty() ? QStringLiteral("Palvero")
                                                    : QStringLiteral("Palvero (%1)").arg(profile));
    // Host "studio.local" with profile "work" gives "studio (work)"; a host name without a dot is
    // used whole.
    const qsizetype dot = hostName.indexOf(u'.');
    p.defaultName = dot < 0 ? hostName : hostName.left(dot);
    if (!profile.isEmpty()) p.defaultName += QStringLiteral(" (%1)").arg(profile);
    return p;
}

QString appSupportBase()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("Palvero"));
}

QString downloadsLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

ProfilePaths ProfilePaths::fromEnvironment()
{
    return resolve(_profile(), appSupportBase(), downloadsLocation(), QSysInfo::machineHostName());
}

} // namespace palvero
