#pragma once
// The desktop shell's rules that need no window: sizes, badge texts, notification texts, the
// startup advice, list times and avatar pictures.

#include "store/models.h"

#include <QByteArray>
#include <QDateTime>
#include <QSize>
#include <QString>
#include <optional>

namespace palvero::ui {

inline constexpr QSize kDefaultWindow {1100, 720};
inline constexpr QSize kMinimumWindow {420, 520};

QSize clampWindowSize(QSize screen);
// `physical` is the first display's size in device pixels, nothing when no display is known.
QSize startupWindowSize(std::optional<QSize> physical, qreal pixelRatio);

QString badgeTitle(int totalUnread);
QString trayTooltip(int totalUnread);

struct NotificationText {
    QString title, body;
};
// For a direct conversation pass `contactName` (nothing when the peer is missing); for a group
// pass `groupName` (nothing when the group is missing) and the author's member name.
NotificationText messageNotification(const ChatItem &item, const std::optional<QString> &contactName,
                                     const std::optional<QString> &groupName, const std::optional<QString> &authorName);

// The one notification that stands for `count` items from people the user never talked with.
NotificationText strangersNotification(int count);

enum class StartupAdvice { portTaken, diskFull, general };
StartupAdvice adviceFor(const QString &errorText);
QString adviceText(StartupAdvice advice);

// Empty when the trimmed answer is usable; otherwise the error line, naming the confirm button.
QString promptError(const QString &text, const QString &confirmLabel);

QString formatTime(const QDateTime &t, const QDateTime &now = QDateTime::currentDateTime());

// The centred square of the picture scaled to 256 x 256, as PNG; nothing when it is no picture.
std::optional<QByteArray> makeAvatarPng(const QByteArray &imageBytes);

} // namespace palvero::ui
