#pragma once
// Every user preference of a node, in settings.json, over optional machine-wide defaults.

#include "base/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace palvero {

enum class ReachRule { everyone, contacts, nobody };
QString reachRuleName(ReachRule r);
ReachRule reachRuleFrom(const Json &value);

// An organisation builds its own bridge host in, or sets it in the machine defaults file; a
// plain build has none, so a fresh install tries no bridge at all.
inline constexpr const char *kDefaultBridgeHost = PALVERO_DEFAULT_BRIDGE_HOST;
inline constexpr const char *kMachineDefaultsFile = "/etc/palvero/defaults.json";

struct AppSettings {
    bool bridgeEnabled = kDefaultBridgeHost[0] != '\0'; // on when a bridge host is built in
    QString bridgeHost = QString::fromLatin1(kDefaultBridgeHost);
    qint64 bridgePort = 45900;
    QString bridgeToken;
    bool notifications = true;
    bool startMinimised = false;
    QString updateUrl;
    bool autoCheckUpdates = true;
    bool onboarded = false;
    QString lockSalt;
    QString lockHash;
    qint64 autoLockMinutes = 15;
    bool lockWhenHidden = true;
    QStringList pinned, muted, hidden;
    ReachRule reachPolicy = ReachRule::contacts;
    QStringList blocked;

    bool bridgeConfigured() const { return bridgeEnabled && !bridgeHost.trimmed().isEmpty(); }
    bool lockEnabled() const { return !lockHash.isEmpty() && !lockSalt.isEmpty(); }

    Json toJson() const;
    static AppSettings fromJson(const Json &j); // throws FormatError on a wrongly typed value
    AppSettings copy() const;

    // Owner-only temporary sibling, flushed to disk, renamed over the target. Throws FileError.
    void save(const QString &file) const;
    // Never fails: the machine defaults merged under the user file, else the user file alone,
    // else the built-in defaults. An unparsable user file is set aside as <file>.corrupt-<ms>
    // so that the next save does not silently replace what it held.
    static AppSettings load(const QString &userFile, const std::optional<QString> &machineDefaultsFile = QString::fromLatin1(kMachineDefaultsFile));
    // Nothing when there is no file, or it cannot be read or parsed, or is not an object.
    static std::optional<Json> _readJson(const std::optional<QString> &file);
};

} // namespace palvero
