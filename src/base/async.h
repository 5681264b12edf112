#pragma once
// Small coroutine primitives on the single event loop: a wake-up that coroutines wait on
// (optionally with a time limit), and a one-shot result that many coroutines can await.
//
// The rule for every coroutine here: each awaited task is a named step,
//     QCoro::Task<void> sending = channel->sendJson(message);
//     co_await sending;
// never `co_await channel->sendJson(message)`. g++ 12 mishandles temporaries inside a co_await
// expression (arguments built in place may be destroyed while the callee still uses them).
// Awaiting a WakeUp or a Shared result in place is fine: it takes nothing by value.

#include "base/errors.h"

#include <QTimer>
#include <QCoro/QCoroTask>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace palvero {

// Coroutines park here until notifyAll(). Waiters re-check their condition after waking.
class WakeUp {
public:
    class Awaiter {
    public:
        Awaiter(WakeUp *w, int timeoutMs) : _w(w), _timeoutMs(timeoutMs) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            _handle = h;
            _w->_waiters.push_back(this);
            if (_timeoutMs >= 0) {
                _timer = std::make_unique<QTimer>();
                _timer->setSingleShot(true);
                QObject::connect(_timer.get(), &QTimer::timeout, [this] {
                    _timedOut = true;
                    _w->remove(this);
                    _handle.resume();
                });
                _timer->start(_timeoutMs);
            }
        }
        // True when woken, false when the time limit passed.
        bool await_resume() noexcept
        {
            _timer.reset();
            return !_timedOut;
        }

    private:
        friend class WakeUp;
        WakeUp *_w;
        int _timeoutMs;
        bool _timedOut = false;
        std::coroutine_handle<> _handle;
        std::unique_ptr<QTimer> _timer;
    };

    WakeUp() = default;
    WakeUp(const WakeUp &) = delete;
    WakeUp &operator=(const WakeUp &) = delete;
    ~WakeUp() { notifyAll(); }

    Awaiter wait(int timeoutMs = -1) { return Awaiter(this, timeoutMs); }

    void notifyAll()
    {
        if (_waiters.empty()) return;
        auto waiters = std::move(_waiters);
        _waiters.clear();
        for (Awaiter *a : waiters) {
            if (a->_timer) a->_timer->stop();
            a->_handle.resume();
        }
    }
    bool hasWaiters() const { return !_waiters.empty(); }

private:
    void remove(Awaiter *a) { std::erase(_waiters, a); }
    std::vector<Awaiter *> _waiters;
};

// A one-shot result shared by every coroutine that awaits it.
struct Unit {};

template<typename T = Unit>
class Shared {
public:
    Shared() : _s(std::make_shared<State>()) {}

    bool done() const { return _s->done; }
    void succeed(T value = T())
    {
        if (_s->done) return;
        _s->value.emplace(std::move(value));
        _s->done = true;
        _s->wake.notifyAll();
    }
    void fail(std::exception_ptr error)
    {
        if (_s->done) return;
        _s->error = std::move(error);
        _s->done = true;
        _s->wake.notifyAll();
    }
    QCoro::Task<T> wait() const
    {
        auto s = _s; // keeps the state alive while this waiter is parked
        while (!s->done) co_await s->wake.wait();
        if (s->error) std::rethrow_exception(s->error);
        // A copy: QCoro 0.8 moves out of any non-const lvalue given to co_return.
        co_return T(*s->value);
    }

private:
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        WakeUp wake;
    };
    std::shared_ptr<State> _s;
};

// Steps whose failure must not stop what comes after them (a node's stop, a tick's chores):
// the failure is logged as "Lỗi khi <label>: <error>" and the caller goes on.
void guarded(const QString &label, const std::function<void()> &step);
QCoro::Task<void> guarded(QString label, QCoro::Task<void> step);

// Starts a task without waiting for it; a failure is logged the same way. This is the one way
// to detach: a detached step that outlives its owner checks a QPointer to the owner (or to
// NodeContext::lifetime()) after each await before touching it.
void startDetached(QCoro::Task<void> task, const QString &label);
template<typename T>
void startDetached(QCoro::Task<T> task, const QString &label)
{
    startDetached([](QCoro::Task<T> t) -> QCoro::Task<void> {
        QCoro::Task<T> step = std::move(t);
        co_await step;
    }(std::move(task)), label);
}

} // namespace palvero
