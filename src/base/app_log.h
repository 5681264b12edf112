#pragma once
// The program's one log: recent lines in memory and a rotating file in <data>/logs.
// Logging never fails and never blocks the caller.

#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <exception>
#include <optional>

namespace palvero {

class AppLog {
public:
    static constexpr int kRecentLines = 300;
    static constexpr qint64 kRotateBytes = 524288;

    static QCoro::Task<void> start(QString folder);
    static QCoro::Task<void> stop();

    static void info(const QString &message);
    static void warn(const QString &message);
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
};

} // namespace palvero
