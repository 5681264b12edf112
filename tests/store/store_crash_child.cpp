// Keeps changing and flushing a store until it is killed. After each completed flush it prints
// "done <generation>"; what generation g contains is fixed, so the parent can check it.
//   generation g: in each of three histories, item g is added with text "g<g>" and item g-1
//   is edited to "g<g-1>+"; every fifth generation also rewrites the contacts and every
//   seventh asks for a full snapshot.
#include "store/store.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

using namespace palvero;

QString conversation(int c) { return QString(40, QChar('a' + c)); }

QString itemId(int g) { return QString("00000000-0000-4000-8000-%1").arg(g, 12, 10, QChar('0')); }

QCoro::Task<void> churn(ChatStore &store, int start)
{
    for (int g = start;; ++g) {
        for (int c = 0; c < 3; ++c) {
            const QString id = conversation(c);
            ChatItem i;
            i.id = itemId(g);
            i.peer = id;
            i.ts = 1000 + g;
            i.text = QString("g%1").arg(g);
            i.status = MessageStatus::delivered;
            store.add(i);
            if (g > 0) store.update(id, itemId(g - 1), [&](ChatItem &prev) { prev.text = QString("g%1+").arg(g - 1); });
            if (g % 7 == 0) store.markChatDirty(id);
        }
        if (g % 5 == 0) {
            store.contacts.insert(conversation(0), std::make_shared<Contact>(Contact {conversation(0), QString("gen %1").arg(g), g, {}, {}, false}));
            store.markContactsDirty();
        }
        co_await store.flush();
        std::printf("done %d\n", g);
        std::fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ChatStore store(QString::fromLocal8Bit(argv[1]));
    const int start = std::atoi(argv[2]);
    QTimer::singleShot(0, [&] {
        QCoro::connect(store.load(), &app, [&] {
            std::printf("ready\n");
            std::fflush(stdout);
            churn(store, start);
        });
    });
    return app.exec();
}
