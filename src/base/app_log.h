#pragma once
// The program's one log: recent lines in memory and a rotating file in <data>/logs.
// Logging never fails and never blocks the caller.

#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <exception>
#include <optional>

namespace palvero {

// One category per part of the program, so that a part can be heard or silenced on its own
// (QT_LOGGING_RULES="palvero.files.info=false"). Everything logged in a "palvero." category
// reaches the log below; Qt's own messages go where they went before.
//     qCWarning(lcFiles).noquote() << QStringLiteral("Không gửi được file ...");
Q_DECLARE_LOGGING_CATEGORY(lcApp)       // start, stop, updates, diagnostics, detached tasks
Q_DECLARE_LOGGING_CATEGORY(lcNode)      // the hub: connections, peers, texts, the dispatcher
Q_DECLARE_LOGGING_CATEGORY(lcFiles)     // one-to-one file transfers
Q_DECLARE_LOGGING_CATEGORY(lcGroups)    // group chats and their files
Q_DECLARE_LOGGING_CATEGORY(lcCalls)     // call signalling
Q_DECLARE_LOGGING_CATEGORY(lcRelay)     // the offline mailbox
Q_DECLARE_LOGGING_CATEGORY(lcBridge)    // the internet bridge
Q_DECLARE_LOGGING_CATEGORY(lcStore)     // what is kept on disk
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery) // announcements and mDNS
Q_DECLARE_LOGGING_CATEGORY(lcChannel)   // the encrypted channel
Q_DECLARE_LOGGING_CATEGORY(lcScreens)   // the views and the desktop shell
Q_DECLARE_LOGGING_CATEGORY(lcMedia)     // cameras, microphones and the media pipeline

class AppLog {
public:
    static constexpr int kRecentLines = 300;
    static constexpr qint64 kRotateBytes = 524288;

    static QCoro::Task<void> start(QString folder);
    static QCoro::Task<void> stop();

    // An error with its cause and the first lines of a stack trace, in lcApp.
    static void error(const QString &message, const std::optional<QString> &error = std::nullopt,
                      const std::optional<QString> &stackTrace = std::nullopt);
    static void error(const QString &message, const std::exception_ptr &error,
                      const std::optional<QString> &stackTrace = std::nullopt);

    static QStringList recent();
    static std::optional<QString> logFilePath();

    // Writes everything queued so far; for tests and a clean stop.
    static void drain();
    // Forgets all state; for tests.
    static void resetForTest();

    static QString formatTime(qint64 microsSinceEpoch); // local time, ISO 8601 without zone
    // Text that may come from another machine, made fit for one line: controls become spaces and
    // it is cut to `max` UTF-16 units, so it can neither fake lines nor fill the log.
    static QString oneLine(const QString &text, int max = 160);
};

} // namespace palvero
