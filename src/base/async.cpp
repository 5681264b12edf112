#include "base/async.h"

#include "base/app_log.h"

namespace palvero {

namespace {
void logFailure(const QString &label)
{
    qCWarning(lcApp).noquote() << QStringLiteral("Lỗi khi %1: %2").arg(label, errorText(std::current_exception()));
}
} // namespace

void guarded(const QString &label, const std::function<void()> &step)
{
    try {
        step();
    } catch (...) {
        logFailure(label);
    }
}

QCoro::Task<void> guarded(QString label, QCoro::Task<void> step)
{
    try {
        co_await step;
    } catch (...) {
        logFailure(label);
    }
}

void startDetached(QCoro::Task<void> task, const QString &label)
{
    // QCoro keeps a dropped task running to its end; the guard only adds the logging.
    QCoro::Task<void> running = guarded(label, std::move(task));
    Q_UNUSED(running);
}

} // namespace palvero
