#pragma once
// Updates published by the organisation: a JSON manifest at an address from the settings, an
// installer whose SHA-256 must match it, handed to the system to open. And the user's flow around
// it: the offer, the progress, the notices.

#include "base/async.h"
#include "base/json.h"
#include "ui/app_services.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

namespace palvero {

class ChatNode;

struct UpdateInfo {
    QString version, notes, url;
    std::optional<QString> sha256;

    // Nothing unless `version` and `linux`.`url` are non-empty texts and `notes` and `sha256`,
    // when given, are texts.
    static std::optional<UpdateInfo> fromManifest(const Json &manifest);
};

// https anywhere; http only to this machine.
bool isAllowedUrl(const QString &text);

// One check and, when the user accepts, one download; then closed.
class Updater : public QObject {
    Q_OBJECT
public:
    using Progress = std::function<void(qint64 received, qint64 total)>; // total -1 when unknown

    Updater(QString manifestUrl, QString runningVersion, QObject *parent = nullptr);
    ~Updater() override;

    // The offered update when it is newer than the running version; never fails.
    QCoro::Task<std::optional<UpdateInfo>> check();
    // The installer in `folder` once its digest matched; never fails.
    QCoro::Task<std::optional<QString>> download(UpdateInfo info, QString folder, Progress progress);
    // Hands the file to the system's opener, detached. False when it could not be started.
    QCoro::Task<bool> launchInstaller(QString file);
    // Aborts anything in flight; later requests answer nothing.
    void close();

    QString openCommand = QStringLiteral("xdg-open");
    int headerLimitMs = 20000; // request sent to response headers
    int bodyLimitMs = 20000;   // the whole manifest body
    int idleLimitMs = 60000;   // an installer download without a byte

    static constexpr qint64 kMaxManifestBytes = 1 << 20;

private:
    struct Exchange;
    // The reply once its headers arrived with status 200; null on any failure or time-out.
    QCoro::Task<std::shared_ptr<Exchange>> _get(QUrl url);

    QString _manifestUrl, _runningVersion;
    QNetworkAccessManager *_http;
    bool _closed = false;
};

// The user's side: checkForUpdates with its offer, progress and notices, for the screens.
class Updates : public ui::UpdateService {
    Q_OBJECT
public:
    Updates(ChatNode *node, QObject *parent = nullptr);

    bool busy() const override { return _busy; }
    void check(bool quiet = false) override;
    void checkNow(const QString &updateUrl) override;
    void answer(bool install) override;
    void cancel() override;

    // Where installers are downloaded: private to the user, under the user's cache folder.
    static QString downloadFolder();

    // Ends the program once the installer runs (stops the node first).
    std::function<void()> quit;
    // For tests: what opens the installer, and the network limits.
    std::function<void(Updater &)> configure;

private:
    QCoro::Task<void> _checkForUpdates(bool quiet);
    QCoro::Task<void> _downloadAndInstall(UpdateInfo info);
    void _setBusy(bool busy);

    ChatNode *_node;
    bool _busy = false;
    QPointer<Updater> _updater;
    WakeUp _answered;
    std::optional<bool> _answer;
    bool _waitingForAnswer = false;
    bool _cancelled = false;
};

} // namespace palvero
