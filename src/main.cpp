/*
 * Loads or creates the identity inside the event loop, starts the log and prints the id and
 * fingerprint, then stops the log and exits with 0, or with 1 if a step threw.
 */
#include "main.h"

#include "allocator.h"
#include "app_log.h"
#include "errors.h"
#include "identity.h"
#include "profile.h"

#include <QCoreApplication>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <cstdio>

namespace palvero {

namespace {

QCoro::Task<int> run()
{
    const ProfilePaths paths = ProfilePaths::fromEnvironment();
    // Kept for later because co_await is not allowed in a catch block, and the log must be stopped
    // after success and failure alike.
    std::exception_ptr failure;
    try {
        Identity identity = co_await Identity::loadOrCreate(paths.identityFile, paths.defaultName);
        co_await AppLog::start(paths.dataDir);
        AppLog::info(QStringLiteral("Danh tính %1 (%2)").arg(identity.id(), fingerprint(identity.id())));
        std::printf("%s\n%s\n", qPrintable(identity.id()), qPrintable(fingerprint(identity.id())));
        std::fflush(stdout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        AppLog::error(QStringLiteral("Không khởi động được"), failure);
        std::fprintf(stderr, "Palvero chưa mở được: %s\n", qPrintable(errorText(failure)));
    }
    co_await AppLog::stop();
    co_return failure ? 1 : 0;
}

} // namespace

int main()
{
    tuneAllocator();
    int code = 0;
    // Delays run until exec is running, since an exit call made before that has no effect.
    QTimer::singleShot(0, [&code] {
        QCoro::connect(run(), QCoreApplication::instance(), [&code](int c) {
            code = c;
            QCoreApplication::exit(c);
        });
    });
    QCoreApplication::exec();
    return code;
}

} // namespace palvero
