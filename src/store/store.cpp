#include "store/store.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/fileio.h"
#include "crypto/identity.h"

#include <algorithm>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace palvero {

// ---- file operations ----------------------------------------------------------------------

StoreFiles::Read StoreFiles::read(const QString &path)
{
    Read r;
    QFile f(path);
    if (!f.exists()) {
        // A missing file is a success with exists left false. Callers test exists before ok to
        // tell "nothing stored yet" from "could not read".
        r.ok = true;
        return r;
    }
    r.exists = true;
    if (!f.open(QIODevice::ReadOnly)) {
        r.error = f.errorString();
        return r;
    }
    r.data = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        r.error = f.errorString();
        // Part of the file may have arrived before the error; it is dropped so that nobody parses
        // half a document.
        r.data.clear();
        return r;
    }
    r.ok = true;
    return r;
}

StoreFiles::Read StoreFiles::readRange(const QString &path, qint64 offset, qint64 size)
{
    Read r;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Unlike read, a missing file leaves ok false here; exists tells it apart from other
        // failures to open.
        r.exists = errno != ENOENT;
        r.error = QString::fromLocal8Bit(std::strerror(errno));
        return r;
    }
    r.exists = true;
    r.data.resize(size);
    qint64 got = 0;
    int err = 0;
    // pread may deliver less than asked, so the loop goes on until the range is full, the file
    // ends or an error comes. For 80 to 130 of a 100-byte file the first call gives 20 bytes, the
    // next 0, and the result is cut to 20 with ok set.
    while (got < size) {
        const ssize_t n = ::pread(fd, r.data.data() + got, size_t(size - got), offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    if (err != 0) {
        r.error = QString::fromLocal8Bit(std::strerror(err));
        r.data.clear();
        return r;
    }
    r.data.truncate(got);
    r.ok = true;
    return r;
}

void StoreFiles::writeAtomic(const QString &path, const QString &tmpPath, const QByteArray &data)
{
    writeFileAtomically(path, data, tmpPath);
}

void StoreFiles::append(const QString &path, const QByteArray &data)
{
    const QByteArray p = QFile::encodeName(path);
    // Also a journal an earlier attempt created and left empty: its folder was not synced either.
    struct stat before {};
    const bool created = ::stat(p.constData(), &before) != 0 || before.st_size == 0;
    const int fd = ::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    auto fail = [&](const char *step) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throwFileError(QStringLiteral("append to"), path, step, err);
    };
    if (fd < 0) fail("open");
    if (!writeAll(fd, data)) fail("write");
    // The data and the length that reaches it; the times can wait.
    if (::fdatasync(fd) != 0) fail("flush");
    ::close(fd);
    // A journal begun here exists only once its folder says so.
    if (created && !syncFolderOf(path)) throwFileError(QStringLiteral("append to"), path, "flush the folder", errno);
}

void StoreFiles::remove(const QString &path)
{
    // A file that is already gone counts as deleted. Snapshots rely on this when a chat has no
    // journal, and deleteChat when only one of the two files exists.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        const int err = errno;
        throw FileError(QStringLiteral("Cannot delete %1: %2 (errno = %3)")
                            .arg(path, QString::fromLocal8Bit(std::strerror(err)))
                            .arg(err));
    }
}

bool StoreFiles::rename(const QString &from, const QString &to)
{
    // Reports failure by its result and does not throw, so quarantine can choose its warning. An
    // existing target is replaced, as POSIX rename does.
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

QStringList StoreFiles::listFiles(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::NoSymLinks, QDir::Name);
}

bool StoreFiles::makeFolder(const QString &folder) { return QDir().mkpath(folder); }

// ---- reading -------------------------------------------------------------------------------

namespace {

// Entries that do not name a conversation or hold no count are skipped, not fatal: a count is
// worth less than the rest of the load.
void readUnread(const Json &entries, std::vector<std::pair<QString, int>> &out)
{
    for (const Json &e : entries) {
        if (!e.is_object() || !e.contains("id") || !e.contains("n") || !e["id"].is_string() || !e["n"].is_number_integer()) continue;
        const QString id = toQString(e["id"]);
        const qint64 n = e["n"].get<qint64>();
        // Zero and negative counts are dropped, and large ones are capped at 1,000,000 before they
        // are narrowed to int: 5,000,000,000 becomes 1,000,000.
        if (ChatStore::isSafeId(id) && n > 0) out.emplace_back(id, int(std::min<qint64>(n, 1'000'000)));
    }
}

const QString kDamagedText = QStringLiteral(
    "Một phần lịch sử trò chuyện trên máy này bị hỏng. Bản hỏng vẫn được giữ trong thư mục dữ liệu, nhưng các "
    "tin nhắn cũ không hiện lại được nữa.");

// Gathers warnings and unreadable paths during a read, which may run on a worker thread. _merge
// later logs the warnings and adds the paths to _blocked.
struct Reading {
    StoreFiles &files;
    QStringList warnings;
    QSet<QString> blocked;

    // For files that were read but do not parse. Their path is not put in blocked: once the
    // damaged copy is moved, the name is free for the next save.
    void quarantine(const QString &path, const QString &error)
    {
        const QString aside = path + QStringLiteral(".corrupt-") + QString::number(clock::nowMs());
        const QString base = QFileInfo(path).fileName();
        if (files.rename(path, aside))
            warnings << QStringLiteral("Tệp %1 bị hỏng (%2); đã giữ lại thành %3.").arg(base, error, QFileInfo(aside).fileName());
        else
            warnings << QStringLiteral("Tệp %1 bị hỏng và không chuyển đi được: %2").arg(base, error);
    }

    // Hands each element of the array in the file to `sink` as soon as it is parsed, so the
    // whole document never sits in memory at once. False when the file is unusable.
    bool elements(const QString &path, const std::function<void(Json &)> &sink)
    {
        const StoreFiles::Read r = files.read(path);
        if (!r.exists) return true;
        if (!r.ok) {
            warnings << QStringLiteral("Không đọc được %1: %2").arg(QFileInfo(path).fileName(), r.error);
            blocked.insert(path);
            return false;
        }
        try {
            const char *p = r.data.constData(), *end = p + r.data.size();
            while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
            // Checked by hand because the parse below throws its elements away and its result is
            // not looked at. An object such as {"a":1} would otherwise hand its value 1 to the
            // sink as if it were an array element.
            if (p == end || *p != '[') throw FormatError("Expected a JSON array");
            try {
                Json::parse(r.data.constData(), end, [&](int depth, nlohmann::json::parse_event_t event, Json &parsed) {
                    using E = nlohmann::json::parse_event_t;
                    // Depth 1 is a direct element of the outer array. In [{"r":[1]}] the inner 1
                    // arrives at depth 3, its array ends at depth 2 and the object at depth 1, so
                    // the sink gets the object once, complete. Returning false then drops it from
                    // the parser's document.
                    if (depth == 1 && (event == E::object_end || event == E::array_end || event == E::value)) {
                        sink(parsed);
                        return false;
                    }
                    return true;
                });
            } catch (const nlohmann::json::exception &e) {
                throw FormatError(QStringLiteral("Invalid JSON: %1").arg(QString::fromUtf8(e.what())));
            }
            return true;
        } catch (const FormatError &e) {
            quarantine(path, e.message());
            return false;
        }
    }

    // The array in the file, an empty one when there is no file, nothing when unusable.
    std::optional<Json> array(const QString &path)
    {
        // A missing file gives an empty array and an unusable one gives nothing. Callers need the
        // difference: the first is a normal fresh start, the second has left a warning behind.
        const StoreFiles::Read r = files.read(path);
        if (!r.exists) return Json::array();
        if (!r.ok) {
            warnings << QStringLiteral("Không đọc được %1: %2").arg(QFileInfo(path).fileName(), r.error);
            blocked.insert(path);
            return std::nullopt;
        }
        try {
            Json j;
            try {
                j = Json::parse(r.data.constData(), r.data.constData() + r.data.size());
            } catch (const nlohmann::json::exception &e) {
                throw FormatError(QStringLiteral("Invalid JSON: %1").arg(QString::fromUtf8(e.what())));
            }
            if (!j.is_array()) throw FormatError("Expected a JSON array");
            return j;
        } catch (const FormatError &e) {
            quarantine(path, e.message());
            return std::nullopt;
        }
    }
};

// What one worker found for one chat. journalCount is the number of lines in the log, and
// needsSnapshot asks _merge to have the history written out afresh.
struct LoadedChat {
    QString id;
    ChatList items;
    int journalCount = 0;
    bool needsSnapshot = false;
    QStringList warnings;
    QSet<QString> blocked;
};

// Keeps an id -> position index so that replaying long journals stays linear.
class ListIndex {
public:
    explicit ListIndex(ChatList &list) : _list(list) { rebuild(); }
    // Follows the same rules as ChatStore::applyToList, but finds the old item through the index.
    // An item with an unchanged time is replaced where it stands, which leaves the index valid.
    void apply(ChatItem item)
    {
        auto it = _index.find(item.id);
        if (it != _index.end()) {
            ChatItem &existing = _list[size_t(*it)];
            if (existing.ts == item.ts) {
                existing = std::move(item);
                return;
            }
            // A line that moves an item in time: keep the list in time order.
            _list.erase(_list.begin() + *it);
            // Needed before the insertion: an append below records only its own position, so
            // entries behind the erased item would stay one too high.
            rebuild();
        }
        size_t pos = _list.size();
        while (pos > 0 && _list[pos - 1].ts > item.ts) --pos;
        // Copied before the move below empties the item.
        const QString id = item.id;
        _list.insert(_list.begin() + qsizetype(pos), std::move(item));
        // After the insertion an item at the end has position size - 1, so one new entry is
        // enough. Anywhere else the items behind it have shifted and the index is rebuilt;
        // journals mostly in time order seldom need that.
        if (pos + 1 == _list.size())
            _index.insert(id, int(pos));
        else
            rebuild();
    }

private:
    void rebuild()
    {
        _index.clear();
        _index.reserve(qsizetype(_list.size()));
        for (size_t i = 0; i < _list.size(); ++i) _index.insert(_list[i].id, int(i));
    }
    ChatList &_list;
    QHash<QString, int> _index;
};

// The id is derived from the chat alone, so repeated damage to one chat yields the same notice id.
// The current time sorts the notice behind older messages replayed from the journal.
ChatItem damagedNotice(const QString &id)
{
    ChatItem n;
    n.id = QStringLiteral("damaged-") + id;
    n.peer = id;
    n.out = false;
    n.ts = clock::nowMs();
    n.status = MessageStatus::delivered;
    n.system = true;
    n.text = kDamagedText;
    return n;
}

// Rebuilds a history from its two files: the snapshot first, then the journal line by line over
// it, so that a later line for an id replaces what came before. Touches no store member, since
// many of these run at once.
LoadedChat loadChat(StoreFiles &files, const QString &folder, const QString &id)
{
    Reading reading {files, {}, {}};
    LoadedChat out;
    out.id = id;
    const QString base = QDir(folder).filePath(QStringLiteral("chats/") + id);
    ChatList parsed;
    // The sink may already have been called when the parser meets an error. Collecting into a
    // separate list lets a damaged snapshot be dropped as a whole.
    const bool usable = reading.elements(base + QStringLiteral(".json"), [&](Json &e) {
        try {
            ChatItem item = ChatItem::fromJson(e);
            if (item.peer == id) item.peer = id; // share one string for the whole history
            parsed.push_back(std::move(item));
        } catch (const FormatError &) {
        }
    });
    // Tells the two failures apart. A damaged snapshot was read and gets a notice; an unreadable
    // one may still be intact, so nothing takes its place and _retryBlocked tries it later.
    const bool unreadable = !reading.blocked.isEmpty();
    if (usable) {
        out.items = std::move(parsed);
        // Everything after relies on time order; a hand-edited snapshot may not keep it.
        if (!std::is_sorted(out.items.begin(), out.items.end(), [](const ChatItem &a, const ChatItem &b) { return a.ts < b.ts; }))
            std::stable_sort(out.items.begin(), out.items.end(), [](const ChatItem &a, const ChatItem &b) { return a.ts < b.ts; });
    } else if (!unreadable) {
        // A damaged snapshot: the notice takes the place of what was lost.
        out.items.push_back(damagedNotice(id));
        out.needsSnapshot = true;
    }
    const QString logPath = base + QStringLiteral(".log");
    const StoreFiles::Read log = files.read(logPath);
    if (log.exists && !log.ok) {
        reading.warnings << QStringLiteral("Không đọc được nhật ký %1: %2").arg(QFileInfo(logPath).fileName(), log.error);
        reading.blocked.insert(logPath);
    } else if (log.exists) {
        // One more than the newlines, for a last line without an ending.
        out.items.reserve(out.items.size() + size_t(log.data.count('\n')) + 1);
        ListIndex index(out.items);
        const QByteArray &d = log.data;
        qsizetype start = 0;
        while (start < d.size()) {
            qsizetype end = start;
            while (end < d.size() && d[end] != '\n' && d[end] != '\r') ++end;
            const QByteArrayView line(d.constData() + start, end - start);
            // Treats CR LF as one ending. In "a\r\nb" the line ends at 1, end moves on to 2 and
            // the next line starts at 3.
            if (end < d.size() && d[end] == '\r' && end + 1 < d.size() && d[end + 1] == '\n') ++end;
            start = end + 1;
            if (line.isEmpty()) continue;
            // Counted before parsing, so lines that turn out unusable still bring the next
            // snapshot nearer. Such a line is skipped and the rest of the journal is replayed.
            ++out.journalCount;
            try {
                ChatItem item = ChatItem::fromJson(decodeJson(line));
                if (item.peer == id) item.peer = id;
                index.apply(std::move(item));
            } catch (const std::exception &) {
            }
        }
    }
    out.warnings = reading.warnings;
    out.blocked = reading.blocked;
    return out;
}

} // namespace

// Everything a read produced, built without touching the store and then handed to _merge.
// _retryBlocked fills one too, with relay left empty.
struct ChatStore::LoadResult {
    std::vector<Contact> contacts;
    std::vector<Group> groups;
    std::vector<QString> removed;
    std::vector<std::pair<QString, int>> unread;
    std::shared_ptr<RelayStore::Loaded> relay;
    std::vector<LoadedChat> chats;
    QStringList warnings;
    QSet<QString> blocked;
    bool contactsRead = true, groupsRead = true, removedRead = true;
};

// Expects the list in time order and keeps it so. An item has one place per id: the same id with
// the same time is overwritten, with another time it is taken out and put in again.
void ChatStore::applyToList(ChatList &list, ChatItem item)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->id == item.id) {
            if (it->ts == item.ts) {
                *it = std::move(item);
                return;
            }
            list.erase(it); // moved in time: re-inserted below, in order
            break;
        }
    // Walks from the end because new items are usually the latest. With times 10, 20, 20, 30 and a
    // new 20, pos goes from 4 to 3 and stops, so the item lands behind its equals.
    size_t pos = list.size();
    while (pos > 0 && list[pos - 1].ts > item.ts) --pos;
    list.insert(list.begin() + qsizetype(pos), std::move(item));
}

// ---- the store -----------------------------------------------------------------------------

ChatStore::ChatStore(QString folder, std::shared_ptr<StoreFiles> files)
    : relay(*this), _folder(std::move(folder)), _files(std::move(files))
{
    // The queue starts out finished; otherwise the first _enqueue would wait for a predecessor
    // that does not exist.
    _queue.succeed();
    _flushTimer.setSingleShot(true);
    _retryTimer.setSingleShot(true);
    QObject::connect(&_flushTimer, &QTimer::timeout, [this] { flush(); });
    QObject::connect(&_retryTimer, &QTimer::timeout, [this] { flush(); });
}

// Starts no flush. Pending changes reach the disk only if close was awaited before.
ChatStore::~ChatStore() = default;

// Decides which ids may become file names under chats/. Accepts a peer id, or "g_" followed by a
// UUID; _flush, deleteChat and the folder scan in _loadAll pass over other ids.
bool ChatStore::isSafeId(const QString &id)
{
    return isPeerId(id) || (id.startsWith(QLatin1String("g_")) && isUuid(id.mid(2)));
}

QString ChatStore::_chatPath(const QString &id, const char *ext) const
{
    return QDir(_folder).filePath(QStringLiteral("chats/") + id + QLatin1String(ext));
}

QString ChatStore::settingsFile() const { return QDir(_folder).filePath(QStringLiteral("settings.json")); }

int ChatStore::journalCount(const QString &id) const { return _journalCounts.value(id, 0); }

ChatStore::Index &ChatStore::_indexOf(const QString &conversationId) const
{
    auto it = _index.find(conversationId);
    if (it != _index.end()) return *it;
    Index index;
    if (const ChatList *list = _chats.find(conversationId)) {
        index.reserve(qsizetype(list->size()));
        for (const ChatItem &i : *list) index.insert(i.id, i.ts);
    }
    return *_index.insert(conversationId, std::move(index));
}

ChatItem *ChatStore::_locate(const QString &conversationId, const QString &itemId) const
{
    const Index &index = _indexOf(conversationId);
    const auto at = index.constFind(itemId);
    if (at == index.cend()) return nullptr;
    auto *list = const_cast<ChatList *>(_chats.find(conversationId));
    if (!list) return nullptr;
    const qint64 ts = *at;
    auto it = std::lower_bound(list->begin(), list->end(), ts, [](const ChatItem &i, qint64 t) { return i.ts < t; });
    for (; it != list->end() && it->ts == ts; ++it)
        if (it->id == itemId) return &*it;
    // A history read from disk out of time order: found the long way.
    for (ChatItem &i : *list)
        if (i.id == itemId) return &i;
    return nullptr;
}

void ChatStore::_forget(const QString &conversationId)
{
    _index.remove(conversationId);
    int shown = 0;
    if (const ChatList *list = _chats.find(conversationId))
        for (const ChatItem &i : *list) shown += isHiddenMarker(i) ? 0 : 1;
    _shown.insert(conversationId, shown);
}

const ChatItem *ChatStore::find(const QString &conversationId, const QString &itemId) const
{
    return _locate(conversationId, itemId);
}

ChatItem *ChatStore::findForUpdate(const QString &conversationId, const QString &itemId)
{
    return _locate(conversationId, itemId);
}

void ChatStore::add(const ChatItem &item)
{
    // An id that is there already is that item again: it replaces it.
    if (_locate(item.peer, item.id)) {
        update(item.peer, item.id, [&](ChatItem &existing) { existing = item; });
        return;
    }
    ChatList &list = _chats[item.peer];
    size_t pos = list.size();
    while (pos > 0 && list[pos - 1].ts > item.ts) --pos;
    list.insert(list.begin() + qsizetype(pos), item);
    _index[item.peer].insert(item.id, item.ts);
    if (!isHiddenMarker(item)) ++_shown[item.peer];
    ++_revision;
    _dirtyItems[item.peer].insert(item.id, item);
    _schedule();
    Q_EMIT itemAdded(item.peer, item.id);
}

bool ChatStore::update(const QString &conversationId, const QString &itemId, const std::function<void(ChatItem &)> &change)
{
    ChatItem *item = _locate(conversationId, itemId);
    if (!item) return false;
    const qint64 ts = item->ts;
    const bool hidden = isHiddenMarker(*item);
    change(*item);
    item->id = itemId;
    item->peer = conversationId;
    if (item->ts != ts || isHiddenMarker(*item) != hidden) {
        // Its place or its being shown changed: the history is written and read again whole.
        ChatItem moved = *item;
        item->ts = ts; // so that the item is found at its old place and moved
        ChatList &list = *_chats.find(conversationId);
        applyToList(list, std::move(moved));
        _forget(conversationId);
        markChatDirty(conversationId);
        return true;
    }
    markItemDirty(conversationId, *item);
    return true;
}

void ChatStore::insertAt(const ChatItem &item, qsizetype position)
{
    if (_locate(item.peer, item.id)) return;
    ChatList &list = _chats[item.peer];
    // Its old place among items of the same time, still in time order whatever came since.
    qsizetype at = std::clamp<qsizetype>(position, 0, qsizetype(list.size()));
    while (at > 0 && list[at - 1].ts > item.ts) --at;
    while (at < qsizetype(list.size()) && list[at].ts < item.ts) ++at;
    list.insert(list.begin() + at, item);
    _forget(item.peer);
    ++_revision;
    _dirtyChats.insert(item.peer, true);
    _schedule();
    Q_EMIT itemAdded(item.peer, item.id);
}

bool ChatStore::remove(const QString &conversationId, const QString &itemId)
{
    ChatList *list = _chats.find(conversationId);
    if (!list) return false;
    const auto before = list->size();
    std::erase_if(*list, [&](const ChatItem &i) { return i.id == itemId; });
    if (list->size() == before) return false;
    _forget(conversationId);
    ++_revision;
    _dirtyChats.insert(conversationId, true);
    _schedule();
    Q_EMIT itemRemoved(conversationId, itemId);
    return true;
}

// The folders come first, since the later writes expect them. _merge runs after the co_await, back
// on the awaiting thread, because it changes members that the event loop uses.
QCoro::Task<void> ChatStore::load()
{
    _files->makeFolder(QDir(_folder).filePath(QStringLiteral("chats")));
    _files->makeFolder(QDir(_folder).filePath(QStringLiteral("relay")));
    // Parsing runs off the event loop; histories in parallel.
    QFuture<std::shared_ptr<LoadResult>> loading = QtConcurrent::run(&ChatStore::_loadAll, _files, _folder);
    std::shared_ptr<LoadResult> result = co_await loading;
    _merge(std::move(*result));
#ifdef __GLIBC__
    malloc_trim(0); // parsing left much freed memory behind
#endif
}

// Runs on a worker thread, so it gets the file access and folder as arguments and leaves the
// store's members alone. A bad entry is skipped; only a file unusable as a whole turns into a
// warning.
std::shared_ptr<ChatStore::LoadResult> ChatStore::_loadAll(std::shared_ptr<StoreFiles> files, QString folder)
{
    // Handed back by pointer: a future's result is copied out, and this one is large.
    auto result = std::make_shared<LoadResult>();
    {
        LoadResult &r = *result;
        Reading reading {*files, {}, {}};
        const QDir dir(folder);
        if (auto a = reading.array(dir.filePath(QStringLiteral("contacts.json")))) {
            for (const Json &e : *a) {
                if (!e.is_object()) continue;
                try {
                    Contact c = Contact::fromJson(e);
                    if (isPeerId(c.id)) r.contacts.push_back(std::move(c));
                } catch (const FormatError &) {
                }
            }
        } else {
            r.contactsRead = false;
        }
        if (auto a = reading.array(dir.filePath(QStringLiteral("groups.json")))) {
            for (const Json &e : *a) {
                try {
                    r.groups.push_back(Group::parse(Envelope::fromJson(e)));
                } catch (const std::exception &) {
                }
            }
        } else {
            r.groupsRead = false;
        }
        if (auto a = reading.array(dir.filePath(QStringLiteral("removed.json")))) {
            for (const Json &e : *a)
                if (isPeerId(e)) r.removed.push_back(toQString(e));
        } else {
            r.removedRead = false;
        }
        if (auto a = reading.array(dir.filePath(QStringLiteral("unread.json")))) readUnread(*a, r.unread);
        r.relay = RelayStore::_load(*files, folder);
        QStringList ids;
        QSet<QString> seen;
        // Sets aside leftovers by their ending: "x.json.7.tmp" and "x.json.corrupt-123" match
        // neither suffix. A chat with both x.json and x.log would show up twice, hence the set of
        // ids already seen.
        for (const QString &name : files->listFiles(dir.filePath(QStringLiteral("chats")))) {
            QString id;
            if (name.endsWith(QLatin1String(".json")))
                id = name.left(name.size() - 5);
            else if (name.endsWith(QLatin1String(".log")))
                id = name.left(name.size() - 4);
            else
                continue;
            if (!isSafeId(id) || seen.contains(id)) continue;
            seen.insert(id);
            ids.append(id);
        }
        // Blocks this worker, not the event loop, until the last history is parsed. Results come
        // back in the order of ids.
        QList<LoadedChat> chats =
            QtConcurrent::blockingMapped(ids, [files, folder](const QString &id) { return loadChat(*files, folder, id); });
        for (LoadedChat &c : chats) r.chats.push_back(std::move(c));
        r.warnings = reading.warnings;
        r.blocked = reading.blocked;
    }
    return result;
}

void ChatStore::_merge(LoadResult &&r)
{
    for (const QString &w : r.warnings) qCWarning(lcStore).noquote() << w;
    _blocked += r.blocked;
    for (Contact &c : r.contacts) {
        const QString id = c.id;
        contacts.insert(id, std::make_shared<Contact>(std::move(c)));
    }
    for (Group &g : r.groups) {
        const QString id = g.id;
        groups.insert(id, std::move(g));
    }
    for (const QString &id : r.removed) removed.insert(id, true);
    for (const auto &[id, n] : r.unread) unread.insert(id, n);
    if (r.relay) {
        for (const QString &w : r.relay->warnings) qCWarning(lcStore).noquote() << w;
        relay._merge(std::move(*r.relay));
        r.relay.reset();
    }
    for (LoadedChat &c : r.chats) {
        for (const QString &w : c.warnings) qCWarning(lcStore).noquote() << w;
        _blocked += c.blocked;
        if (c.items.empty()) continue;
        ChatList &list = _chats[c.id];
        if (list.empty()) {
            list = std::move(c.items);
        } else {
            // Already in memory (a retried read): what is in memory is newer.
            QSet<QString> have;
            for (const ChatItem &i : list) have.insert(i.id);
            for (ChatItem &i : c.items)
                if (!have.contains(i.id)) applyToList(list, std::move(i));
        }
        _journalCounts.insert(c.id, c.journalCount);
        _forget(c.id);
        ++_revision;
        if (c.needsSnapshot) {
            _dirtyChats.insert(c.id, true);
            _schedule();
        }
        Q_EMIT conversationChanged(c.id);
    }
}

// Runs at the start of a flush. For files that can be read again it merges their content with what
// was gathered in memory meanwhile, then marks the result dirty so that the combined state is
// written back.
void ChatStore::_retryBlocked()
{
    if (_blocked.isEmpty()) return;
    // A copy, because the loop takes paths out of _blocked.
    const QSet<QString> blocked = _blocked;
    const QDir dir(_folder);
    LoadResult r;
    for (const QString &path : blocked) {
        const StoreFiles::Read probe = _files->read(path);
        // A file that has vanished since is no longer blocked either; there is nothing left in it
        // to preserve.
        if (probe.exists && !probe.ok) continue; // still unreadable: keep waiting
        // Removed before the real read. Should that read fail after all, its path comes back
        // through the blocked sets that _merge adds.
        _blocked.remove(path);
        const QString name = QFileInfo(path).fileName();
        Reading reading {*_files, {}, {}};
        if (path == dir.filePath(QStringLiteral("contacts.json"))) {
            if (auto a = reading.array(path))
                for (const Json &e : *a) {
                    try {
                        Contact c = Contact::fromJson(e);
                        // A contact already in memory may be newer than the file, so it is kept
                        // and the stored one ignored.
                        if (isPeerId(c.id) && !contacts.contains(c.id)) r.contacts.push_back(std::move(c));
                    } catch (const FormatError &) {
                    }
                }
            markContactsDirty();
        } else if (path == dir.filePath(QStringLiteral("groups.json"))) {
            if (auto a = reading.array(path))
                for (const Json &e : *a) {
                    try {
                        Group g = Group::parse(Envelope::fromJson(e));
                        if (!groups.contains(g.id)) r.groups.push_back(std::move(g));
                    } catch (const std::exception &) {
                    }
                }
            markGroupsDirty();
        } else if (path == dir.filePath(QStringLiteral("removed.json"))) {
            if (auto a = reading.array(path))
                for (const Json &e : *a)
                    if (isPeerId(e)) r.removed.push_back(toQString(e));
            markRemovedDirty();
        } else if (path == dir.filePath(QStringLiteral("unread.json"))) {
            if (auto a = reading.array(path)) readUnread(*a, r.unread);
            markUnreadDirty();
        } else if (path.startsWith(dir.filePath(QStringLiteral("chats/")))) {
            const QString id = name.left(name.lastIndexOf(u'.'));
            // Reads snapshot and journal together, whichever was blocked. If both were, the chat
            // is loaded twice, and _merge finds the ids of the second round already present.
            LoadedChat c = loadChat(*_files, _folder, id);
            // Items in memory are newer; only the lost ones come back from disk.
            c.journalCount = 0;
            // The merged history goes out as a snapshot, which also deletes the journal; that is
            // why the count starts again at 0.
            c.needsSnapshot = true;
            r.chats.push_back(std::move(c));
        }
        r.warnings += reading.warnings;
        r.blocked += reading.blocked;
    }
    _merge(std::move(r));
}

void ChatStore::markItemDirty(const QString &id, const ChatItem &item)
{
    ++_revision;
    _dirtyItems[id].insert(item.id, item);
    _schedule();
    Q_EMIT itemChanged(id, item.id);
}

void ChatStore::markChatDirty(const QString &id)
{
    ++_revision;
    _dirtyChats.insert(id, true);
    _schedule();
    Q_EMIT conversationChanged(id);
}

void ChatStore::markContactsDirty()
{
    _contactsDirty = true;
    _schedule();
}

void ChatStore::markGroupsDirty()
{
    _groupsDirty = true;
    _schedule();
}

void ChatStore::markRemovedDirty()
{
    _removedDirty = true;
    _schedule();
}

void ChatStore::markUnreadDirty()
{
    _unreadDirty = true;
    _schedule();
}

void ChatStore::markRelayDirty(const QString &id) { relay.touch(id); }

void ChatStore::_schedule()
{
    // A running timer is not started again, so a steady stream of changes cannot keep pushing the
    // flush back. After close no timer starts.
    if (_closed || _flushTimer.isActive()) return;
    _flushTimer.start(kFlushDelayMs);
}

// Runs work strictly in the order of the calls. Each call takes the current tail to wait for and
// leaves its own in its place: with A, B and C, B waits for A and C for B.
QCoro::Task<void> ChatStore::_enqueue(std::function<QCoro::Task<void>()> work)
{
    const Shared<> previous = _queue;
    Shared<> mine;
    // Must happen before the first co_await, or a second call made during the wait would get the
    // same predecessor and run alongside this one.
    _queue = mine;
    QCoro::Task<Unit> waiting = previous.wait();
    co_await waiting;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> step = work();
        co_await step;
    } catch (...) {
        // Held back so that the next in line is released first; the error then reaches only the
        // caller whose work failed.
        failure = std::current_exception();
    }
    mine.succeed(); // the queue itself never fails
    if (failure) std::rethrow_exception(failure);
}

bool ChatStore::isUnsaved(const QString &chatId, const QString &itemId) const
{
    // A chat awaiting a snapshot counts as unsaved throughout, whatever the item id.
    if (_dirtyChats.contains(chatId)) return true;
    const OrderedMap<ChatItem> *items = _dirtyItems.find(chatId);
    return items && items->contains(itemId);
}

// Goes through the queue even when nothing is dirty, so awaiting it also waits for earlier writes.
// The work refers to this, so the store must outlive the task.
QCoro::Task<void> ChatStore::flush()
{
    std::function<QCoro::Task<void>()> work = [this] { return _flush(); };
    return _enqueue(std::move(work));
}

QCoro::Task<void> ChatStore::flushItems()
{
    std::function<QCoro::Task<void>()> work = [this] { return _flush(false); };
    return _enqueue(std::move(work));
}

// The running number keeps temporary names distinct: with the counter at 7, contacts.json gives
// contacts.json.7.tmp and the counter goes to 8.
QString ChatStore::_tmpFor(const QString &path) { return path + u'.' + QString::number(_tmpSeq++) + QStringLiteral(".tmp"); }

// One planned step on disk. kind tells _runOps what to do; target tells _flush which mark to set
// again if it fails. The data is already encoded, so the worker never reads the live maps.
struct ChatStore::Op {
    enum Kind { atomic, append, remove, snapshot } kind;
    enum Target { contacts, groups, removed, unread, history, journal } target;
    QString path, tmp, log, id;
    QByteArray data;
    OrderedMap<ChatItem> items; // the journal's items, put back on failure
    int lines = 0;
    bool ok = false;
};

namespace {
QByteArray encodeArray(const Json &array) { return encodeJson(array); }
} // namespace

QCoro::Task<void> ChatStore::_flush(bool everything)
{
    QElapsedTimer clockwork;
    clockwork.start();
    if (everything) _flushTimer.stop(); // otherwise the rest still goes when it was due

    _retryBlocked();
    bool failed = false;
    std::vector<Op> ops;
    const QDir dir(_folder);
    // An items flush also takes the removed list: a message that brought a deleted chat back
    // must not be acknowledged while the chat could still come back deleted.
    auto whole = [&](bool &dirty, Op::Target target, const char *file, auto &&build) {
        if (!dirty || (!everything && target != Op::removed)) return;
        const QString path = dir.filePath(QLatin1String(file));
        if (_blocked.contains(path)) {
            failed = true; // waits until the file can be read
            return;
        }
        dirty = false;
        Json a = Json::array();
        build(a);
        ops.push_back(Op {Op::atomic, target, path, _tmpFor(path), {}, {}, encodeArray(a), {}, 0, false});
    };
    whole(_contactsDirty, Op::contacts, "contacts.json", [&](Json &a) {
        for (const QString &id : contacts.keys()) a.push_back((*contacts.find(id))->toJson());
    });
    whole(_groupsDirty, Op::groups, "groups.json", [&](Json &a) {
        for (const QString &id : groups.keys()) a.push_back(groups.find(id)->toJson());
    });
    whole(_removedDirty, Op::removed, "removed.json", [&](Json &a) {
        for (const QString &id : removed.keys()) a.push_back(id.toStdString());
    });
    whole(_unreadDirty, Op::unread, "unread.json", [&](Json &a) {
        for (auto it = unread.cbegin(); it != unread.cend(); ++it)
            if (it.value() > 0) a.push_back(Json {{"id", it.key().toStdString()}, {"n", it.value()}});
    });
    std::vector<RelayStore::Op> relayOps;
    if (everything) relayOps = relay._plan(_folder, [this](const QString &path) { return _tmpFor(path); });
    auto snapshotOp = [&](const QString &id) {
        const QString path = _chatPath(id, ".json"), log = _chatPath(id, ".log");
        if (_blocked.contains(path) || _blocked.contains(log)) {
            _dirtyChats.insert(id, true);
            failed = true;
            return;
        }
        Json a = Json::array();
        if (const ChatList *list = _chats.find(id))
            for (const ChatItem &i : *list) a.push_back(i.toJson());
        ops.push_back(Op {Op::snapshot, Op::history, path, _tmpFor(path), log, id, encodeArray(a), {}, 0, false});
    };
    const std::vector<QString> snapshotIds = _dirtyChats.keys();
    _dirtyChats.clear();
    for (const QString &id : snapshotIds) {
        _dirtyItems.remove(id);
        if (!isSafeId(id)) continue;
        snapshotOp(id);
    }
    const std::vector<QString> itemIds = _dirtyItems.keys();
    for (const QString &id : itemIds) {
        OrderedMap<ChatItem> items = std::move(*_dirtyItems.find(id));
        _dirtyItems.remove(id);
        if (!isSafeId(id)) continue;
        const int n = journalCount(id) + int(items.size());
        if (n > kJournalLimit) {
            snapshotOp(id);
            continue;
        }
        const QString log = _chatPath(id, ".log");
        if (_blocked.contains(log)) {
            _dirtyItems.insert(id, std::move(items));
            failed = true;
            continue;
        }
        QByteArray lines;
        for (const QString &itemId : items.keys()) lines += encodeJson(items.find(itemId)->toJson()) + '\n';
        ops.push_back(Op {Op::append, Op::journal, log, {}, {}, id, lines, std::move(items), 0, false});
        ops.back().lines = int(ops.back().items.size());
    }

    if (!ops.empty()) {
        QFuture<std::vector<Op>> done = QtConcurrent::run(&ChatStore::_runOps, _files, std::move(ops));
        ops = co_await done;
    }
    if (!relayOps.empty()) {
        QFuture<std::vector<RelayStore::Op>> done = QtConcurrent::run(&RelayStore::_write, _files, std::move(relayOps));
        relayOps = co_await done;
    }

    FlushStats stats;
    if (!relay._settle(relayOps, stats.appends, stats.writes, stats.removals, stats.failures)) failed = true;
    for (const Op &op : ops) {
        int &counter = op.kind == Op::append ? stats.appends : op.kind == Op::remove ? stats.removals : stats.writes;
        ++counter;
        if (!op.ok) ++stats.failures;
    }
    for (Op &op : ops) {
        if (op.ok) {
            if (op.target == Op::history) _journalCounts.insert(op.id, 0);
            if (op.target == Op::journal) _journalCounts.insert(op.id, journalCount(op.id) + op.lines);
            continue;
        }
        failed = true;
        switch (op.target) {
        case Op::contacts:
            _contactsDirty = true;
            break;
        case Op::groups:
            _groupsDirty = true;
            break;
        case Op::removed:
            _removedDirty = true;
            break;
        case Op::unread:
            _unreadDirty = true;
            break;
        case Op::history:
            _dirtyChats.insert(op.id, true);
            break;
        case Op::journal: {
            OrderedMap<ChatItem> *pending = _dirtyItems.find(op.id);
            if (!pending) {
                _dirtyItems.insert(op.id, std::move(op.items));
            } else {
                // Newer changes made meanwhile win.
                for (const QString &itemId : op.items.keys())
                    if (!pending->contains(itemId)) pending->insert(itemId, *op.items.find(itemId));
            }
            break;
        }
        }
    }
    // An items flush says nothing about the files it left alone: only its own failure counts.
    if (everything || failed) _afterFlush(failed);
    stats.ms = clockwork.nsecsElapsed() / 1e6;
    if (onFlushed) onFlushed(stats);
}

// Each operation is caught by itself, so one failure does not keep the others from being written.
std::vector<ChatStore::Op> ChatStore::_runOps(std::shared_ptr<StoreFiles> files, std::vector<Op> todo)
{
    for (Op &op : todo) {
        try {
            switch (op.kind) {
            case Op::atomic:
                files->writeAtomic(op.path, op.tmp, op.data);
                break;
            case Op::append:
                files->append(op.path, op.data);
                break;
            case Op::remove:
                files->remove(op.path);
                break;
            case Op::snapshot:
                files->writeAtomic(op.path, op.tmp, op.data);
                // Only after the new snapshot is in place. If writing it throws, this line is not
                // reached and the journal stays.
                files->remove(op.log);
                break;
            }
            op.ok = true;
        } catch (const std::exception &) {
            op.ok = false;
        }
    }
    return todo;
}

void ChatStore::_afterFlush(bool failed)
{
    if (!failed) {
        _failures = 0;
        _setStorageError(std::nullopt);
        return;
    }
    ++_failures;
    // A single failure passes without notice, as the retry may well succeed; the second in a row
    // is shown to the user.
    if (_failures >= 2) _setStorageError(kStorageErrorText);
    if (_closed || _retryTimer.isActive()) return;
    // The wait doubles from 500 ms: the third failure gives k = 2 and 2000 ms, the seventh k = 6
    // and 32000, cut to 30000. The clamp keeps the shift small however long the trouble lasts.
    const int k = std::clamp(_failures - 1, 0, 6);
    _retryTimer.start(std::min(500 << k, 30000));
}

// The full delay the timer was started with, not the time left; -1 when no retry is due.
int ChatStore::pendingRetryMs() const { return _retryTimer.isActive() ? _retryTimer.interval() : -1; }

QCoro::Task<void> ChatStore::fireRetryNow()
{
    _retryTimer.stop();
    return flush();
}

void ChatStore::_setStorageError(const std::optional<QString> &text)
{
    if (text == _storageError) return;
    _storageError = text;
    if (text) qCWarning(lcStore).noquote() << *text;
    if (onChanged) onChanged();
}

QCoro::Task<void> ChatStore::deleteChat(QString id)
{
    // The history leaves memory now; a message arriving meanwhile starts a new one.
    ++_revision;
    _chats.remove(id);
    _index.remove(id);
    _shown.remove(id);
    Q_EMIT conversationChanged(id);
    _dirtyChats.remove(id);
    _dirtyItems.remove(id);
    _journalCounts.remove(id);
    if (!isSafeId(id)) co_return;
    // Named steps only (see base/async.h), the work included.
    std::function<void()> removeFiles = [files = _files, json = _chatPath(id, ".json"), log = _chatPath(id, ".log")] {
        files->remove(json);
        files->remove(log);
    };
    std::function<QCoro::Task<void>()> work = [removeFiles] { return _onWorker(removeFiles); };
    QCoro::Task<void> step = _enqueue(std::move(work));
    co_await step;
}

QCoro::Task<void> ChatStore::_onWorker(std::function<void()> work)
{
    QFuture<void> done = QtConcurrent::run(std::move(work));
    co_await done;
}

QCoro::Task<void> ChatStore::close()
{
    // Set first, so that neither new changes nor a failure of this last flush start a timer again.
    _closed = true;
    _flushTimer.stop();
    _retryTimer.stop();
    QCoro::Task<void> flushing = flush();
    co_await flushing;
}

QCoro::Task<AppSettings> ChatStore::loadSettings(std::optional<QString> machineDefaults)
{
    // There is no co_await here: the files are read on the calling thread.
    co_return AppSettings::load(settingsFile(), machineDefaults);
}

QCoro::Task<void> ChatStore::saveSettings(AppSettings settings)
{
    // The round trip yields what a later load would read from these bytes, with a blank bridge
    // host already replaced by the built-in one.
    const AppSettings snapshot = AppSettings::fromJson(decodeJson(encodeJson(settings.toJson())));
    // Captures the copy and the path, not the store, so the worker shares nothing with the event
    // loop.
    std::function<void()> write = [snapshot, file = settingsFile()] { snapshot.save(file); };
    std::function<QCoro::Task<void>()> work = [write] { return _onWorker(write); };
    QCoro::Task<void> step = _enqueue(std::move(work));
    co_await step;
}

} // namespace palvero
