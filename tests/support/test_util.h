#pragma once
// Helpers shared by the tests: running coroutines to completion, waiting with a deadline,
// temporary folders and hex.

#include "loop.h"
#include "base/clock.h"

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

// The node's clock, held at `now` and moved by hand; the system clock again when it goes.
struct ManualClock {
    explicit ManualClock(qint64 at) : now(at) { clock::setSource([this] { return now; }); }
    ~ManualClock() { clock::setSource({}); }
    void set(qint64 at) { now = at; }
    qint64 now;
};

inline QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000) { return loop::waitFor(done, timeoutMs); }

// Runs a task to completion on the event loop and returns its result (or rethrows); a task that
// does not finish in time fails the test.
template<typename T>
T run(QCoro::Task<T> task, int timeoutMs = 20000)
{
    try {
        return loop::run(std::move(task), timeoutMs);
    } catch (const loop::TimedOut &) {
        ADD_FAILURE() << "task did not finish within " << timeoutMs << " ms";
        throw;
    }
}

inline void run(QCoro::Task<void> task, int timeoutMs = 20000)
{
    try {
        loop::run(std::move(task), timeoutMs);
    } catch (const loop::TimedOut &) {
        ADD_FAILURE() << "task did not finish within " << timeoutMs << " ms";
        throw;
    }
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
