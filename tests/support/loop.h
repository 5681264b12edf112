#pragma once
// Driving the event loop from plain code, shared by the tests and the benchmarks: waiting for a
// condition, and running a coroutine to its end.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace palvero::loop {

// Spins the event loop until `done` holds or the deadline passes (-1: no deadline).
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = -1)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs));
    QTimer tick; // wakes the blocking wait below so the deadline is seen
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("task timed out") {}
};

// Runs a task to its end and returns its result, or rethrows its failure; TimedOut past the limit.
template<typename T>
T run(QCoro::Task<T> task, int timeoutMs = -1)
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
    if (!waitFor([&] { return finished; }, timeoutMs)) throw TimedOut();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run(QCoro::Task<void> task, int timeoutMs = -1)
{
    auto asValue = [](QCoro::Task<void> t) -> QCoro::Task<int> {
        co_await std::move(t);
        co_return 0;
    };
    run(asValue(std::move(task)), timeoutMs);
}

} // namespace palvero::loop
