/*
 * Turns the settings dialog's answers into settings to store, and a bridge error into advice for
 * the user. settingsFromDraft starts from a copy of the live settings and lays the known draft
 * keys over it, so a missing key keeps its live value; it returns a whole new object or nothing.
 * bridgeFailureAdvice holds no state and picks its sentence by looking for known phrases in the
 * error text.
 */
#include "ui/settings_logic.h"

namespace palvero::ui {

std::optional<AppSettings> settingsFromDraft(const AppSettings &live, const QVariantMap &draft)
{
    AppSettings s = live.copy();
    const auto text = [&](const char *key, const QString &fallback) {
        return draft.contains(key) ? draft.value(key).toString().trimmed() : fallback;
    };
    const auto flag = [&](const char *key, bool fallback) { return draft.contains(key) ? draft.value(key).toBool() : fallback; };
    s.bridgeEnabled = flag("bridgeEnabled", s.bridgeEnabled);
    s.bridgeHost = text("bridgeHost", s.bridgeHost);
    bool number = false;
    // The live port goes through the same text path when the draft has none. So "8080" is taken,
    // "70000" refuses the whole draft, and "abc" or an emptied field falls to the default below.
    const qint64 port = text("bridgePort", QString::number(s.bridgePort)).toLongLong(&number);
    if (number && (port < 1 || port > 65535)) return std::nullopt;
    s.bridgePort = number ? port : 45900;
    s.bridgeToken = text("bridgeToken", s.bridgeToken);
    s.notifications = flag("notifications", s.notifications);
    s.startMinimised = flag("startMinimised", s.startMinimised);
    s.updateUrl = text("updateUrl", s.updateUrl);
    s.autoCheckUpdates = flag("autoCheckUpdates", s.autoCheckUpdates);
    if (draft.contains("autoLockMinutes")) s.autoLockMinutes = draft.value("autoLockMinutes").toLongLong();
    s.lockWhenHidden = flag("lockWhenHidden", s.lockWhenHidden);
    if (draft.contains("reachPolicy")) {
        const QString rule = draft.value("reachPolicy").toString();
        // A name that matches no rule leaves the live policy in place.
        for (ReachRule r : {ReachRule::everyone, ReachRule::contacts, ReachRule::nobody})
            if (reachRuleName(r) == rule) s.reachPolicy = r;
    }
    s.blocked = live.blocked;
    s.lockSalt = live.lockSalt;
    s.lockHash = live.lockHash;
    return s;
}

QString bridgeFailureAdvice(const std::optional<QString> &error)
{
    // Lowercased once, so the phrases below must be written in lower case to match.
    const QString t = error.value_or(QString()).toLower();
    const auto any = [&](std::initializer_list<const char *> parts) {
        for (const char *p : parts)
            if (t.contains(QLatin1String(p))) return true;
        return false;
    };
    // The first matching group wins, so an unknown host is reported before a refusal or a timeout.
    if (any({"failed host lookup", "nodename nor servname", "no address associated", "name or service not known"}))
        return QStringLiteral("Không tìm thấy máy trung chuyển. Địa chỉ có thể gõ sai, hoặc máy này chưa ra được Internet.");
    if (any({"refused", "errno = 61", "errno = 111", "errno = 10061"}))
        return QStringLiteral("Máy trung chuyển từ chối kết nối. Thường là sai mã đơn vị; nếu mã đúng thì kiểm tra lại số cổng.");
    if (any({"timed out", "timeout", "errno = 10060"}))
        return QStringLiteral("Máy trung chuyển không trả lời. Có thể mạng ở đây đang chặn cổng này.");
    // Some other error still suggests what to check; with no error text there is only the bare
    // statement.
    if (!t.isEmpty()) return QStringLiteral("Chưa kết nối được máy trung chuyển. Kiểm tra lại địa chỉ, cổng và mã đơn vị.");
    return QStringLiteral("Chưa kết nối được máy trung chuyển.");
}

} // namespace palvero::ui
