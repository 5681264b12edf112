#pragma once
// The app password's curtain: locked at start when a password is set, after the chosen idle
// time, and when the window goes to the tray; never during a call. The node keeps running.


#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QTimer>
#include <functional>
#include <optional>

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

class LockGate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the running node has one")
    Q_PROPERTY(bool locked READ locked NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // Whole seconds, rounded up, before the next password is checked; 0 when it may be tried now.
    Q_PROPERTY(int waitSeconds READ waitSeconds NOTIFY changed)
public:
    static constexpr int kIdleCheckMs = 20000;

    explicit LockGate(ChatNode *node, QObject *parent = nullptr);
    ~LockGate() override;

    bool locked() const { return _locked; }
    bool busy() const { return _busy; }
    QString error() const { return _error; }
    int waitSeconds() const;
    // Calls arrive later; until then nothing counts as a call.
    void setCallCheck(std::function<bool()> inCall) { _inCall = std::move(inCall); }

    Q_INVOKABLE void touch();
    Q_INVOKABLE void lock();
    Q_INVOKABLE void unlock(const QString &password);
    void checkIdle();

Q_SIGNALS:
    void changed();
    void unlocked();
    void rejected(); // a wrong password: the field starts empty for the next one

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool enabled() const;
    ChatNode *_node;
    std::function<bool()> _inCall;
    QTimer _idle;
    QTimer _countdown; // keeps waitSeconds moving while the curtain waits
    qint64 _lastActivity;
    bool _locked = false, _busy = false;
    QString _error;
    int _failures = 0;
    std::optional<qint64> _lockedUntil;
    int _attempt = 0; // a check that ends after the curtain went away is dropped
};

} // namespace palvero::ui
