#pragma once
// Helpers shared by the tests: running coroutines to completion, waiting with a deadline,
// temporary folders and hex.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>
#include <exception>
#include <functional>
#include <optional>

namespace palvero::test {

inline QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// Spins the event loop until `done` holds or the deadline passes; returns whether it held.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick; // wakes the blocking wait below so the deadline is seen
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs a task to completion on the event loop and returns its result (or rethrows).
template<typename T>
T run(QCoro::Task<T> task, int timeoutMs = 20000)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool finished = false;
    auto wrapper = [](QCoro::Task<T> t, std::optional<T> &r, std::exception_ptr &e, bool &f) -> QCoro::Task<void> {
        try {
            r.emplace(co_await std::move(t));
        } catch (...) {
            e = std::current_exception();
        }
        f = true;
    };
    auto w = wrapper(std::move(task), result, error, finished);
    if (!waitFor([&] { return finished; }, timeoutMs)) {
        ADD_FAILURE() << "task did not finish within " << timeoutMs << " ms";
        throw std::runtime_error("task timed out");
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run(QCoro::Task<void> task, int timeoutMs = 20000)
{
    std::exception_ptr error;
    bool finished = false;
    auto wrapper = [](QCoro::Task<void> t, std::exception_ptr &e, bool &f) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
        f = true;
    };
    auto w = wrapper(std::move(task), error, finished);
    if (!waitFor([&] { return finished; }, timeoutMs)) {
        ADD_FAILURE() << "task did not finish within " << timeoutMs << " ms";
        throw std::runtime_error("task timed out");
    }
    if (error) std::rethrow_exception(error);
}

// The text of what `f` throws, or "" when it throws nothing.
template<typename F>
std::string thrownText(F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

} // namespace palvero::test
