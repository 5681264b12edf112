#include "ui/lock_gate.h"

#include "base/async.h"
#include "base/clock.h"
#include "crypto/app_lock.h"
#include "node/chat_node.h"

#include <QCoreApplication>
#include <QEvent>

namespace palvero::ui {

LockGate::LockGate(ChatNode *node, QObject *parent) : QObject(parent), _node(node), _lastActivity(clock::nowMs())
{
    _locked = enabled();
    _idle.setInterval(kIdleCheckMs);
    connect(&_idle, &QTimer::timeout, this, [this] { checkIdle(); });
    _idle.start();
    _countdown.setInterval(250);
    connect(&_countdown, &QTimer::timeout, this, [this] {
        if (waitSeconds() == 0) {
            _countdown.stop();
            // The last answer still stands once the wait is over.
            if (_error.startsWith(QStringLiteral("Thử lại sau"))) _error = QStringLiteral("Mật khẩu chưa đúng");
        }
        Q_EMIT changed();
    });
    // Every key press, click or scroll anywhere in the program counts as activity.
    QCoreApplication::instance()->installEventFilter(this);
}

LockGate::~LockGate()
{
    // The application object can be gone before the gate; instance() is null then.
    if (auto *app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool LockGate::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
        touch();
        break;
    default:
        break;
    }
    // False passes the event on to its receiver: the filter only watches.
    return false;
}

void LockGate::touch() { _lastActivity = clock::nowMs(); }

int LockGate::waitSeconds() const
{
    const qint64 now = clock::nowMs();
    // Adding 999 rounds up: 1 ms left gives 1 and 5000 ms gives 5, so 0 appears only once the wait
    // is over.
    return _lockedUntil && now < *_lockedUntil ? int((*_lockedUntil - now + 999) / 1000) : 0;
}

void LockGate::checkIdle()
{
    const qint64 minutes = _node->settings().autoLockMinutes;
    if (!enabled() || _locked || minutes <= 0) return;
    if (_inCall && _inCall()) {
        touch(); // a call counts as activity
        return;
    }
    // Whole minutes: set to 5, an idle time of 299999 ms gives 4 and stays open, 300000 ms gives 5
    // and locks.
    if ((clock::nowMs() - _lastActivity) / 60000 >= minutes) lock();
}

void LockGate::lock()
{
    if (!enabled() || _locked || (_inCall && _inCall())) return;
    _locked = true;
    // Each curtain starts afresh.
    _failures = 0;
    _lockedUntil.reset();
    _countdown.stop();
    _error.clear();
    _busy = false;
    ++_attempt;
    Q_EMIT changed();
}

void LockGate::unlock(const QString &password)
{
    if (!_locked || _busy) return;
    const qint64 now = clock::nowMs();
    if (_lockedUntil && now < *_lockedUntil) {
        _error = QStringLiteral("Thử lại sau %1 giây").arg((*_lockedUntil - now) / 1000 + 1);
        Q_EMIT changed();
        return;
    }
    _busy = true;
    _error.clear();
    Q_EMIT changed();
    const AppSettings &s = _node->settings();
    const int attempt = _attempt;
    QCoro::connect(AppLock::verify(password, s.lockHash, s.lockSalt), this, [this, attempt](bool right) {
        if (attempt != _attempt || !_locked) return; // that curtain is gone
        _busy = false;
        if (right) {
            _locked = false;
            _lastActivity = clock::nowMs();
            Q_EMIT changed();
            Q_EMIT unlocked();
            return;
        }
        ++_failures;
        _error = QStringLiteral("Mật khẩu chưa đúng");
        if (_failures >= 3) {
            // The third wrong answer waits 5 s, the fourth 10 s, the fifth 15 s; lock() sets the
            // count back to 0.
            _lockedUntil = clock::nowMs() + qint64(_failures - 2) * 5000;
            _countdown.start();
        }
        Q_EMIT changed();
        Q_EMIT rejected();
    });
}


bool LockGate::enabled() const { return _node->settings().lockEnabled(); }

} // namespace palvero::ui
