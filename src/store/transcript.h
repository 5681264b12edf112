#pragma once
// A conversation's history as plain text, for keeping or forwarding outside the program.

#include "store/models.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>

namespace palvero {

// "Thứ Hai" ... "Chủ Nhật".
QString weekdayName(const QDate &day);
// "09:05": hours 00 to 23.
QString hourMinute(const QTime &time);

// "1023 B", "1,5 KB", "15 MB", "5120 GB".
QString formatSize(qint64 bytes);

QString buildTranscript(const std::function<QString(const ChatItem &)> &senderName, const QList<ChatItem> &items,
                        const QString &title, const QDateTime &exportedAt = QDateTime::currentDateTime());

} // namespace palvero
