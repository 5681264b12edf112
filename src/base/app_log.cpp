#include "base/app_log.h"

#include "base/errors.h"

#include <QCoreApplication>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>

namespace palvero {

Q_LOGGING_CATEGORY(lcApp, "palvero.app")
Q_LOGGING_CATEGORY(lcNode, "palvero.node")
Q_LOGGING_CATEGORY(lcFiles, "palvero.files")
Q_LOGGING_CATEGORY(lcGroups, "palvero.groups")
Q_LOGGING_CATEGORY(lcCalls, "palvero.calls")
Q_LOGGING_CATEGORY(lcRelay, "palvero.relay")
Q_LOGGING_CATEGORY(lcBridge, "palvero.bridge")
Q_LOGGING_CATEGORY(lcStore, "palvero.store")
Q_LOGGING_CATEGORY(lcDiscovery, "palvero.discovery")
Q_LOGGING_CATEGORY(lcChannel, "palvero.channel")
Q_LOGGING_CATEGORY(lcScreens, "palvero.screens")
Q_LOGGING_CATEGORY(lcMedia, "palvero.media")

namespace {

struct State {
    std::deque<QString> recent;
    std::optional<QString> file;
    std::unique_ptr<QFile> sink;
    qint64 written = 0;
    QStringList pending; // lines waiting for the write step
    bool drainScheduled = false;
};

State &state()
{
    // Built on first use, so logging works even before `start`.
    static State s;
    return s;
}

void rotate(State &s)
{
    const QString path = *s.file;
    s.sink->flush();
    s.sink->close();
    s.sink.reset();
    const QString previous = QFileInfo(path).absolutePath() + QStringLiteral("/app.1.log");
    // QFile::rename does not overwrite, so the old backup has to go first; one earlier file is
    // kept.
    QFile::remove(previous);
    if (!QFile::rename(path, previous)) return;
    auto sink = std::make_unique<QFile>(path);
    if (!sink->open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    s.sink = std::move(sink);
    s.written = 0;
}

void write(const QString &level, const QString &message)
{
    State &s = state();
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    QString line = AppLog::formatTime(now) + u' ' + level + u' ' + message;
    s.recent.push_back(line);
    while (s.recent.size() > size_t(AppLog::kRecentLines)) s.recent.pop_front();
    if (!s.sink) return;
    s.pending.append(std::move(line));
    // The timer already pending will take this line too. Without an application object no timer is
    // used and the line is written directly.
    if (s.drainScheduled) return;
    if (auto *app = QCoreApplication::instance()) {
        s.drainScheduled = true;
        QTimer::singleShot(0, app, [] { AppLog::drain(); });
    } else {
        AppLog::drain();
    }
}

QtMessageHandler previousHandler = nullptr;

QString levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return QStringLiteral("DEBUG");
    case QtInfoMsg: return QStringLiteral("INFO");
    case QtWarningMsg: return QStringLiteral("WARN");
    default: return QStringLiteral("ERROR");
    }
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!context.category || std::strncmp(context.category, "palvero.", 8) != 0) {
        if (previousHandler) previousHandler(type, context, message);
        return;
    }
    // The log is the main thread's: a line from a worker is written there, in order.
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [level = levelOf(type), message] { write(level, message); }, Qt::QueuedConnection);
        return;
    }
    write(levelOf(type), message);
}

// Installed when the program (or a test) starts, before anything can log.
void installHandler() { previousHandler = qInstallMessageHandler(handleMessage); }
Q_CONSTRUCTOR_FUNCTION(installHandler)

} // namespace

QString AppLog::formatTime(qint64 micros)
{
    // Rounds down, also before the epoch: -1 gives second -1 and 999999 microseconds, where plain
    // division would give second 0 and a negative fraction.
    const std::time_t secs = std::time_t(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
    const qint64 sub = micros - qint64(secs) * 1000000;
    std::tm tm {};
    localtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(sub / 1000));
    QString out = QString::fromLatin1(buf);
    // The last three digits appear only when they are not all zero: a fraction of 123045 prints
    // .123045, while 123000 prints just .123.
    if (sub % 1000 != 0) out += QStringLiteral("%1").arg(int(sub % 1000), 3, 10, QChar(u'0'));
    return out;
}

QString AppLog::oneLine(const QString &text, int max)
{
    QString out = text.left(max);
    if (out.size() == max && text.size() > max && out.back().isHighSurrogate()) out.chop(1);
    for (QChar &c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
    if (text.size() > out.size()) out += QStringLiteral("…");
    return out;
}

void AppLog::drain()
{
    State &s = state();
    s.drainScheduled = false;
    const QStringList lines = std::exchange(s.pending, {});
    for (const QString &line : lines) {
        if (!s.sink) return; // a failed rotation leaves the log memory-only
        const QByteArray bytes = line.toUtf8() + '\n';
        if (s.sink->write(bytes) != bytes.size()) continue;
        s.written += line.size() + 1;
        if (s.written > kRotateBytes) rotate(s);
    }
    if (s.sink) s.sink->flush();
}

QCoro::Task<void> AppLog::start(QString folder)
{
    State &s = state();
    const QString logs = QDir(folder).filePath(QStringLiteral("logs"));
    if (!QDir().mkpath(logs)) co_return;
    const QString path = QDir(logs).filePath(QStringLiteral("app.log"));
    s.written = 0;
    QFileInfo existing(path);
    if (existing.exists()) {
        if (existing.size() <= kRotateBytes) {
            s.written = existing.size();
        } else {
            const QString previous = QDir(logs).filePath(QStringLiteral("app.1.log"));
            QFile::remove(previous);
            if (!QFile::rename(path, previous)) co_return;
        }
    }
    auto sink = std::make_unique<QFile>(path);
    if (!sink->open(QIODevice::WriteOnly | QIODevice::Append)) co_return;
    s.file = path;
    s.sink = std::move(sink);
    qCInfo(lcApp).noquote() << QStringLiteral("--- Palvero bắt đầu ---");
    co_return;
}

QCoro::Task<void> AppLog::stop()
{
    drain();
    State &s = state();
    if (s.sink) {
        s.sink->flush();
        s.sink->close();
        s.sink.reset();
    }
    co_return;
}

void AppLog::error(const QString &message, const std::optional<QString> &error,
                   const std::optional<QString> &stackTrace)
{
    qCCritical(lcApp).noquote() << (error ? message + QStringLiteral(" | ") + *error : message);
    if (stackTrace) qCCritical(lcApp).noquote() << stackTrace->split(u'\n').mid(0, 6).join(QStringLiteral(" / "));
}

void AppLog::error(const QString &message, const std::exception_ptr &error,
                   const std::optional<QString> &stackTrace)
{
    AppLog::error(message, error ? std::optional<QString>(errorText(error)) : std::nullopt, stackTrace);
}

QStringList AppLog::recent()
{
    QStringList out;
    for (const QString &l : state().recent) out.append(l);
    return out;
}

std::optional<QString> AppLog::logFilePath() { return state().file; }

void AppLog::resetForTest()
{
    State &s = state();
    if (s.sink) s.sink->close();
    // Queued lines are discarded, not written; a drain still scheduled then finds an empty queue.
    s = State();
}

} // namespace palvero
