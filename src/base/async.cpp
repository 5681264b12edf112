#include "base/async.h"

#include "base/app_log.h"

namespace palvero {

void startDetached(QCoro::Task<void> task, const QString &label)
{
    // QCoro keeps a dropped task running to its end; the wrapper only adds the logging.
    [](QCoro::Task<void> t, QString what) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            qCWarning(lcApp).noquote() << QStringLiteral("Lỗi khi %1: %2").arg(what, errorText(std::current_exception()));
        }
    }(std::move(task), label);
}

} // namespace palvero
