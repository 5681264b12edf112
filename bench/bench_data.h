/*
 * Builds chat histories purely from a history number and an item number, so every run gets the
 * same data without a random source. Item content is derived first, then each history is written
 * as a JSON array plus a log of one JSON object per line. The two files share the history's id as
 * their name and hold no item in common.
 */
#pragma once
// Chat histories for the benchmarks: Vietnamese office chatter, written as a store's data folder.

#include "wire/protocol.h"
#include "store/models.h"

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

namespace palvero::bench {

inline const char *const kWords[] = {"họp", "báo cáo", "tuần này", "gửi", "file", "nhé", "cảm ơn", "anh", "chị", "em",
                              "lúc", "9h", "phòng", "kế toán", "khách hàng", "hợp đồng", "được", "không", "ok", "mai"};

// The number in hexadecimal, padded to 40 digits: conv(10) is 39 zeros and an a.
inline QString conv(int c) { return QString("%1").arg(c, 40, 16, QChar('0')); }

inline ChatItem makeItem(int c, int n)
{
    ChatItem i;
    i.id = QString("00000000-0000-4000-8000-%1%2").arg(c, 4, 10, QChar('0')).arg(n, 8, 10, QChar('0'));
    i.peer = conv(c);
    i.out = n % 2;
    i.ts = 1700000000000LL + qint64(n) * 60000;
    QString text;
    // Gives 6 to 15 words. For c = 2 and n = 3 it is 6 + 23 % 10 = 9 words, starting at index 95 %
    // 20 = 15.
    for (int w = 0; w < 6 + (n * 7 + c) % 10; ++w) text += QString::fromUtf8(kWords[(n * 31 + w * 17 + c) % 20]) + u' ';
    i.text = text.trimmed();
    i.status = MessageStatus::delivered;
    return i;
}

// `histories` histories of `items` items each: three quarters in the snapshot, the rest in the journal.
inline void makeFolder(const QString &folder, int histories = 50, int items = 4000)
{
    QDir().mkpath(folder + "/chats");
    for (int c = 0; c < histories; ++c) {
        Json snap = Json::array();
        QByteArray journal;
        for (int n = 0; n < items; ++n) {
            // With 4000 items, 0 to 2999 go to the snapshot and 3000 to 3999 to the journal.
            if (n < items * 3 / 4)
                snap.push_back(makeItem(c, n).toJson());
            else
                journal += encodeJson(makeItem(c, n).toJson()) + '\n';
        }
        QFile s(folder + "/chats/" + conv(c) + ".json");
        s.open(QIODevice::WriteOnly);
        s.write(encodeJson(snap));
        QFile j(folder + "/chats/" + conv(c) + ".log");
        j.open(QIODevice::WriteOnly);
        j.write(journal);
    }
}

} // namespace palvero::bench
