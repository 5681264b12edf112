#pragma once
// What the screens use of the App library's services, which live above the screens: checking for
// updates, and the diagnostics dialog's facts.

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace palvero::ui {

class UpdateService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the App library makes it")
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    using QObject::QObject;
    virtual bool busy() const = 0;
    // Not quiet: every outcome is told. Quiet: only an offer shows.
    Q_INVOKABLE virtual void check(bool quiet = false) = 0;
    // "Kiểm tra ngay": stores only the address onto the live settings, then checks.
    Q_INVOKABLE virtual void checkNow(const QString &updateUrl) = 0;
    // The answer to `offered`: download and install, or not now.
    Q_INVOKABLE virtual void answer(bool install) = 0;
    // "Hủy" during the download.
    Q_INVOKABLE virtual void cancel() = 0;

Q_SIGNALS:
    void busyChanged();
    void offered(const QString &version, const QString &notes);
    void downloadStarted(const QString &version);
    void progress(qint64 received, qint64 total);
    void downloadEnded();
    void notice(const QString &text);
};

class DiagnosticsService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the App library makes it")
public:
    using QObject::QObject;
    Q_INVOKABLE virtual void load() = 0;
    Q_INVOKABLE virtual QString summary() const = 0;
    Q_INVOKABLE virtual QString dataFolder() const = 0;

Q_SIGNALS:
    void loaded();
};

} // namespace palvero::ui
