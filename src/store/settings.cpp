#include "store/settings.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/fileio.h"
#include "crypto/identity.h"

#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

namespace palvero {

namespace {

// Indexed by the integer value of ReachRule, so the order must stay that of the enumerators.
const char *const kReachNames[] = {"everyone", "contacts", "nobody"};
// The keys load accepts from the machine file. Lock salt and hash, onboarding and the pinned,
// muted, hidden and blocked lists are not among them and come from the user file alone.
const char *const kMachineKeys[] = {"bridgeEnabled", "bridgeHost", "bridgePort", "bridgeToken", "notifications",
                                    "startMinimised", "updateUrl", "autoCheckUpdates", "autoLockMinutes",
                                    "lockWhenHidden", "reachPolicy"};

[[noreturn]] void wrongType(const char *key)
{
    throw FormatError(QStringLiteral("Wrong type for \"%1\" in the settings").arg(QLatin1String(key)));
}

// The pointer leads into j and is good only while j lives unchanged. A key holding JSON null
// counts as present, so the typed readers below reject it instead of using the default.
const Json *member(const Json &j, const char *key)
{
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

QString text(const Json &j, const char *key, const QString &absent)
{
    const Json *v = member(j, key);
    if (!v) return absent;
    if (!v->is_string()) wrongType(key);
    return toQString(*v);
}

bool flag(const Json &j, const char *key, bool absent)
{
    const Json *v = member(j, key);
    if (!v) return absent;
    if (!v->is_boolean()) wrongType(key);
    return v->get<bool>();
}

qint64 integer(const Json &j, const char *key, qint64 absent)
{
    const Json *v = member(j, key);
    if (!v) return absent;
    // JSON integers may be unsigned 64-bit. 9223372036854775808 is one above the signed maximum
    // and is refused here, where the conversion below would turn it negative.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())))
        wrongType(key);
    return v->get<std::int64_t>();
}

QStringList list(const Json &j, const char *key)
{
    const Json *v = member(j, key);
    if (!v) return {};
    if (!v->is_array()) wrongType(key);
    QStringList out;
    for (const Json &e : *v) {
        // One element of another type rejects the whole list, not just that element.
        if (!e.is_string()) wrongType(key);
        out.append(toQString(e));
    }
    return out;
}

Json stringList(const QStringList &l)
{
    Json a = Json::array();
    for (const QString &s : l) a.push_back(s.toStdString());
    return a;
}

} // namespace

QString reachRuleName(ReachRule r) { return QString::fromLatin1(kReachNames[int(r)]); }

ReachRule reachRuleFrom(const Json &value)
{
    const QString t = jsonValueText(value);
    // Keeps what follows the last dot: "ReachRule.nobody" has it at index 9, so mid(10) gives
    // "nobody". Without a dot lastIndexOf is -1 and mid(0) keeps the whole text.
    const QString last = t.mid(t.lastIndexOf(u'.') + 1);
    for (int i = 0; i < 3; ++i)
        if (last == QLatin1String(kReachNames[i])) return ReachRule(i);
    return ReachRule::contacts;
}

Json AppSettings::toJson() const
{
    Json j = Json::object();
    j["bridgeEnabled"] = bridgeEnabled;
    j["bridgeHost"] = bridgeHost.toStdString();
    j["bridgePort"] = bridgePort;
    j["bridgeToken"] = bridgeToken.toStdString();
    j["notifications"] = notifications;
    j["startMinimised"] = startMinimised;
    j["updateUrl"] = updateUrl.toStdString();
    j["autoCheckUpdates"] = autoCheckUpdates;
    j["onboarded"] = onboarded;
    j["lockSalt"] = lockSalt.toStdString();
    j["lockHash"] = lockHash.toStdString();
    j["autoLockMinutes"] = autoLockMinutes;
    j["lockWhenHidden"] = lockWhenHidden;
    j["pinned"] = stringList(pinned);
    j["muted"] = stringList(muted);
    j["hidden"] = stringList(hidden);
    j["reachPolicy"] = kReachNames[int(reachPolicy)];
    j["blocked"] = stringList(blocked);
    return j;
}

AppSettings AppSettings::fromJson(const Json &j)
{
    if (!j.is_object()) throw FormatError("Expected a JSON object");
    AppSettings s;
    const QString host = text(j, "bridgeHost", QString()).trimmed();
    // With a blank host the stored bridgeEnabled is not consulted; the bridge is on exactly when a
    // host is built in.
    if (host.isEmpty()) {
        s.bridgeHost = QString::fromLatin1(kDefaultBridgeHost);
        s.bridgeEnabled = !s.bridgeHost.isEmpty();
    } else {
        s.bridgeHost = host;
        s.bridgeEnabled = flag(j, "bridgeEnabled", true);
    }
    s.bridgePort = integer(j, "bridgePort", 45900);
    s.bridgeToken = text(j, "bridgeToken", QString());
    s.updateUrl = text(j, "updateUrl", QString());
    s.lockSalt = text(j, "lockSalt", QString());
    s.lockHash = text(j, "lockHash", QString());
    s.notifications = flag(j, "notifications", true);
    s.autoCheckUpdates = flag(j, "autoCheckUpdates", true);
    s.lockWhenHidden = flag(j, "lockWhenHidden", true);
    const Json *sm = member(j, "startMinimised");
    // Compared, not read through flag: a value of another type, such as 1 or "true", means false
    // and does not throw.
    s.startMinimised = sm && *sm == Json(true);
    const Json *ob = member(j, "onboarded");
    s.onboarded = ob && *ob == Json(true);
    s.autoLockMinutes = integer(j, "autoLockMinutes", 15);
    s.pinned = list(j, "pinned");
    s.muted = list(j, "muted");
    s.hidden = list(j, "hidden");
    s.blocked = list(j, "blocked");
    const Json *reach = member(j, "reachPolicy");
    s.reachPolicy = reachRuleFrom(reach ? *reach : Json());
    return s;
}

AppSettings AppSettings::copy() const { return fromJson(toJson()); }

void AppSettings::save(const QString &file) const
{
    writeFileAtomically(file, encodeJson(toJson()));
}

std::optional<Json> AppSettings::_readJson(const std::optional<QString> &file)
{
    if (!file || !QFileInfo::exists(*file)) return std::nullopt;
    QFile f(*file);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    // readAll can return part of a file without reporting it, so the error state decides whether
    // the bytes may be parsed.
    if (f.error() != QFileDevice::NoError) return std::nullopt;
    try {
        return decodeJson(bytes);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

AppSettings AppSettings::load(const QString &userFile, const std::optional<QString> &machineDefaultsFile)
{
    std::optional<Json> user = _readJson(userFile);
    if (!user && QFileInfo::exists(userFile)) {
        // Readable but not a settings object: keep it aside rather than overwrite it later.
        QFile f(userFile);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            const bool readOk = f.error() == QFileDevice::NoError;
            f.close();
            if (readOk) {
                const QString aside = userFile + QStringLiteral(".corrupt-") + QString::number(clock::nowMs());
                if (QFile::rename(userFile, aside))
                    qCWarning(lcStore).noquote() << QStringLiteral("Tệp %1 bị hỏng; đã giữ lại thành %2.")
                                     .arg(QFileInfo(userFile).fileName(), QFileInfo(aside).fileName());
            }
        }
    }
    const std::optional<Json> machine = _readJson(machineDefaultsFile);
    Json merged = Json::object();
    if (machine)
        for (const char *key : kMachineKeys)
            if (const Json *v = member(*machine, key)) merged[key] = *v;
    if (user)
        for (auto it = user->begin(); it != user->end(); ++it) merged[it.key()] = it.value();
    try {
        return fromJson(merged);
    } catch (const FormatError &) {
    }
    if (user) {
        try {
            return fromJson(*user);
        } catch (const FormatError &) {
        }
    }
    return AppSettings();
}

} // namespace palvero
