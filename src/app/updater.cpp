#include "app/updater.h"
#include "base/fileio.h"
#include "base/version.h"
#include "crypto/crypto.h"
#include "node/chat_node.h"
#include "node/file_transfers.h"
#include "node/file_chunks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palvero {

// A missing `notes` leaves an empty string and a missing `sha256` leaves nullopt; the manifest
// still passes, but `download` later refuses an update without a digest.
std::optional<UpdateInfo> UpdateInfo::fromManifest(const Json &manifest)
{
    if (!manifest.is_object()) return std::nullopt;
    const auto version = jsonText(manifest, "version");
    if (!version || version->isEmpty()) return std::nullopt;
    const auto platform = manifest.find("linux");
    if (platform == manifest.end() || !platform->is_object()) return std::nullopt;
    const auto url = jsonText(*platform, "url");
    if (!url || url->isEmpty()) return std::nullopt;
    UpdateInfo info {*version, QString(), *url, std::nullopt};
    if (manifest.contains("notes")) {
        const auto notes = jsonText(manifest, "notes");
        if (!notes) return std::nullopt;
        info.notes = *notes;
    }
    if (platform->contains("sha256")) {
        const auto sha = jsonText(*platform, "sha256");
        if (!sha) return std::nullopt;
        info.sha256 = *sha;
    }
    return info;
}

bool isAllowedUrl(const QString &text)
{
    // StrictMode rejects malformed text instead of repairing it. A URL without a host, such as one
    // naming a local file, is refused before its scheme is looked at.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower(), host = url.host().toLower();
    return scheme == QLatin1String("https")
           || (scheme == QLatin1String("http") && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")));
}

// One request: its reply, and whatever arrived since the coroutine last looked.
struct Updater::Exchange {
    QPointer<QNetworkReply> reply;
    WakeUp wake;
    bool headers = false, finished = false;
    ~Exchange()
    {
        // The reply may already be deleted, hence the QPointer. Disconnecting comes before the
        // abort because abort emits `finished`, whose handler would write through a raw pointer
        // into this exchange while it is being destroyed.
        if (reply) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
    }
};

Updater::Updater(QString manifestUrl, QString runningVersion, QObject *parent)
    : QObject(parent), _manifestUrl(std::move(manifestUrl)), _runningVersion(std::move(runningVersion)),
      _http(new QNetworkAccessManager(this))
{
}

Updater::~Updater() { close(); }

void Updater::close()
{
    if (_closed) return;
    // Set before the aborts, since a coroutine they wake may run at once and must find further
    // requests refused.
    _closed = true;
    // Aborting finishes every reply, which wakes the coroutine that waits on it.
    for (QNetworkReply *reply : _http->findChildren<QNetworkReply *>()) reply->abort();
}

QCoro::Task<std::shared_ptr<Updater::Exchange>> Updater::_get(QUrl url)
{
    if (_closed) co_return std::shared_ptr<Exchange>();
    QNetworkRequest request(url);
    // Every hop must be an allowed address too: no redirect from https to a LAN http server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    auto ex = std::make_shared<Exchange>();
    ex->reply = _http->get(request);
    QNetworkReply *reply = ex->reply;
    // The handlers get a raw pointer: a shared one stored in the reply's connections would keep
    // the exchange alive, and its destructor is what disposes of the reply.
    Exchange *raw = ex.get();
    // Under this policy each redirect waits until `redirectAllowed` is emitted; aborting instead
    // finishes the reply with an error, which the final test turns into null.
    connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl &to) {
        if (isAllowedUrl(to.toString()))
            Q_EMIT reply->redirectAllowed();
        else
            reply->abort();
    });
    // A redirect's own headers are not the answer; the hop it leads to is.
    auto answered = [raw, reply] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool redirect = status.toInt() / 100 == 3 && reply->hasRawHeader("Location");
        if (!status.isValid() || redirect) return;
        raw->headers = true;
        raw->wake.notifyAll();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, answered);
    // Stays connected after `_get` returns: later batches of body bytes wake the read loops in
    // `check` and `download`.
    connect(reply, &QNetworkReply::readyRead, reply, answered);
    connect(reply, &QNetworkReply::finished, reply, [raw] {
        raw->finished = true;
        raw->wake.notifyAll();
    });
    QElapsedTimer since;
    since.start();
    // One time budget covers all redirects: once 15 s of the default 20 s are gone, the next wait
    // gets at most 5 s.
    while (!raw->headers && !raw->finished) {
        const qint64 left = headerLimitMs - since.elapsed();
        if (left <= 0) co_return std::shared_ptr<Exchange>(); // the exchange aborts the reply
        co_await raw->wake.wait(int(left));
    }
    if (!reply || reply->error() != QNetworkReply::NoError
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        co_return std::shared_ptr<Exchange>();
    co_return ex;
}

QCoro::Task<std::optional<UpdateInfo>> Updater::check()
{
    const QString address = _manifestUrl.trimmed();
    if (address.isEmpty() || !isAllowedUrl(address)) co_return std::nullopt;
    QCoro::Task<std::shared_ptr<Exchange>> opening = _get(QUrl(address));
    const std::shared_ptr<Exchange> ex = co_await opening;
    if (!ex) co_return std::nullopt;
    QByteArray body;
    QElapsedTimer since;
    since.start();
    while (true) {
        // Reading before testing `finished` collects bytes that arrived together with the end of
        // the reply.
        if (ex->reply) body += ex->reply->readAll();
        // Tested each round so that an endless body cannot keep growing in memory; exactly 1048576
        // bytes still pass.
        if (body.size() > kMaxManifestBytes) co_return std::nullopt;
        if (ex->finished || !ex->reply) break;
        const qint64 left = bodyLimitMs - since.elapsed();
        if (left <= 0) co_return std::nullopt;
        co_await ex->wake.wait(int(left));
    }
    if (!ex->reply || ex->reply->error() != QNetworkReply::NoError) co_return std::nullopt;
    std::optional<UpdateInfo> info;
    try {
        info = UpdateInfo::fromManifest(decodeJson(body));
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    if (!info || !isNewerVersion(info->version, _runningVersion)) co_return std::nullopt;
    co_return info;
}

namespace {

// A file created afresh in a folder only this user can enter; a link in its place is not followed.
int createExclusively(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    ::unlink(native.constData()); // an older download of the same name is replaced
    // O_EXCL makes the creation fail if something reappeared under the name after the unlink. The
    // caller owns the returned descriptor and must close it; -1 means failure.
    return ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The folder exists, is ours, is no link and only we may enter it.
bool preparePrivateFolder(const QString &folder)
{
    if (!QDir().mkpath(folder)) return false;
    const QByteArray native = QFile::encodeName(folder);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link to a directory fails S_ISDIR here,
    // although mkpath accepts it.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(native.constData(), 0700) == 0;
}

} // namespace

QCoro::Task<std::optional<QString>> Updater::download(UpdateInfo info, QString folder, Progress progress)
{
    const QString expected = info.sha256.value_or(QString()).toLower();
    if (expected.size() != 64 || !isAllowedUrl(info.url) || _closed) co_return std::nullopt;
    if (!preparePrivateFolder(folder)) co_return std::nullopt;
    const QUrl url(info.url);
    QString name = url.fileName();
    name = name.isEmpty() ? QStringLiteral("palvero-update") : safeFileName(name);
    const QString target = QDir(folder).filePath(name);

    QCoro::Task<std::shared_ptr<Exchange>> opening = _get(url);
    const std::shared_ptr<Exchange> ex = co_await opening;
    if (!ex) co_return std::nullopt;
    const QVariant length = ex->reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 total = length.isValid() ? length.toLongLong() : -1;

    const int fd = createExclusively(target);
    if (fd < 0) co_return std::nullopt;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    qint64 received = 0;
    bool ok = true;
    QElapsedTimer idle;
    idle.start();
    while (true) {
        if (ex->reply && ex->reply->bytesAvailable() > 0) {
            const QByteArray chunk = ex->reply->readAll();
            if (!writeAll(fd, chunk)) {
                ok = false;
                break;
            }
            digest.addData(chunk);
            received += chunk.size();
            idle.restart();
            if (progress) progress(received, total);
            continue;
        }
        if (ex->finished || !ex->reply) break;
        const qint64 left = idleLimitMs - idle.elapsed();
        if (left <= 0) {
            ok = false;
            break;
        }
        co_await ex->wake.wait(int(left));
    }
    if (::close(fd) != 0) ok = false;
    if (!ok || !ex->reply || ex->reply->error() != QNetworkReply::NoError) co_return std::nullopt;
    if (QString::fromLatin1(digest.result().toHex()) != expected) {
        QFile::remove(target);
        co_return std::nullopt;
    }
    co_return target;
}

QCoro::Task<bool> Updater::launchInstaller(QString file)
{
    co_return QProcess::startDetached(openCommand, {file});
}

// ---- The user's flow

Updates::Updates(ChatNode *node, QObject *parent) : UpdateService(parent), _node(node) {}

QString Updates::downloadFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)).filePath(QStringLiteral("palvero-update"));
}

void Updates::_setBusy(bool busy)
{
    if (_busy == busy) return;
    _busy = busy;
    Q_EMIT busyChanged();
}

void Updates::check(bool quiet)
{
    if (_busy) return;
    startDetached(_checkForUpdates(quiet), QStringLiteral("kiểm tra bản mới"));
}

void Updates::checkNow(const QString &updateUrl)
{
    if (_busy) return;
    _setBusy(true);
    // Only the address: the rest of an unsaved settings dialog stays unsaved.
    AppSettings settings = _node->settings();
    settings.updateUrl = updateUrl.trimmed();
    QPointer<Updates> self(this);
    startDetached([](QPointer<Updates> self, ChatNode *node, AppSettings settings) -> QCoro::Task<void> {
        try {
            QCoro::Task<void> applying = node->applySettings(std::move(settings));
            co_await applying;
        } catch (...) {
            // The live settings hold the address even when saving it failed.
        }
        if (!self) co_return;
        // Released first because `check` returns at once while `_busy` is set.
        self->_setBusy(false);
        self->check(false);
    }(self, _node, std::move(settings)), QStringLiteral("kiểm tra bản mới"));
}

void Updates::answer(bool install)
{
    if (!_waitingForAnswer) return;
    // Stored before notifying, because notifyAll resumes the waiting flow inside this call and
    // that flow tests `_answer` straight away.
    _answer = install;
    _answered.notifyAll();
}

void Updates::cancel()
{
    if (!_updater) return;
    // Set before `close`, whose aborts can resume the download flow immediately; that flow reads
    // the flag to skip the failure notice.
    _cancelled = true;
    _updater->close();
}

QCoro::Task<void> Updates::_checkForUpdates(bool quiet)
{
    const QString address = _node->settings().updateUrl.trimmed();
    if (address.isEmpty()) {
        if (!quiet) Q_EMIT notice(QStringLiteral("Chưa cấu hình địa chỉ kiểm tra bản mới trong Cài đặt"));
        co_return;
    }
    _setBusy(true);
    QPointer<Updates> self(this);
    QPointer<Updater> updater = new Updater(address, QString::fromLatin1(kAppVersion), this);
    if (configure) configure(*updater);
    _updater = updater;
    QCoro::Task<std::optional<UpdateInfo>> checking = updater->check();
    const std::optional<UpdateInfo> info = co_await checking;
    // This object may have been destroyed during the request, so members are touched only after
    // this test.
    if (!self) co_return;
    if (!info) {
        updater->deleteLater();
        _setBusy(false);
        if (!quiet) Q_EMIT notice(QStringLiteral("Đang dùng bản mới nhất (%1)").arg(QLatin1String(kAppVersion)));
        co_return;
    }
    // An answer left from an earlier offer would end the wait below at once. The waiting flag goes
    // up before the signal because `answer` ignores calls without it, even one made directly from
    // a slot.
    _answer.reset();
    _waitingForAnswer = true;
    Q_EMIT offered(info->version, info->notes.trimmed().isEmpty() ? QString() : info->notes);
    while (!_answer) co_await _answered.wait();
    if (!self) co_return;
    _waitingForAnswer = false;
    if (!*_answer) {
        updater->deleteLater();
        _setBusy(false);
        co_return;
    }
    QCoro::Task<void> installing = _downloadAndInstall(*info);
    co_await installing;
}

QCoro::Task<void> Updates::_downloadAndInstall(UpdateInfo info)
{
    QPointer<Updates> self(this);
    QPointer<Updater> updater = _updater;
    Q_EMIT downloadStarted(info.version);
    QCoro::Task<std::optional<QString>> downloading = updater->download(
        info, downloadFolder(), [self](qint64 received, qint64 total) {
            if (self) Q_EMIT self->progress(received, total);
        });
    const std::optional<QString> file = co_await downloading;
    if (!self) co_return;
    Q_EMIT downloadEnded();
    if (!file) {
        if (updater) updater->deleteLater();
        _setBusy(false);
        // The exchange reads and clears the flag: a cancelled download ends without a notice, and
        // a later failure is reported again.
        if (!std::exchange(_cancelled, false)) Q_EMIT notice(QStringLiteral("Tải bản mới không thành công hoặc file không khớp mã kiểm tra"));
        co_return;
    }
    QCoro::Task<bool> launching = updater->launchInstaller(*file);
    const bool launched = co_await launching;
    if (!self) co_return;
    if (updater) updater->deleteLater();
    _setBusy(false);
    // `launched` only says that the opener was started, not that the installation finished. If it
    // failed or no `quit` is set, the user is told the file's path instead.
    if (launched && quit)
        quit();
    else
        Q_EMIT notice(QStringLiteral("Đã tải về %1, hãy mở file này để cài").arg(*file));
}

} // namespace palvero
