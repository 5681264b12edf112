#include "discovery/discovery_mdns.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "base/errors.h"
#include "wire/protocol.h"
#include "wire/secure_channel.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>

namespace palvero {

namespace mdns {

// Writes length-prefixed labels and a closing zero: "ab.local" becomes 2 a b 5 l o c a l 0. Empty
// labels are left out, because a zero length would end the name early.
void Writer::name(const QString &name)
{
    for (const QString &label : name.split(u'.')) {
        if (label.isEmpty()) continue;
        const QByteArray utf8 = label.toUtf8();
        u8(quint32(utf8.size()));
        bytes(utf8);
    }
    u8(0);
}

// The wider integer reads go through this bounds check, so a short packet throws FormatError
// instead of being read past its end.
quint8 Reader::u8()
{
    if (pos >= _d.size()) throw FormatError("Truncated message");
    return quint8(_d[pos++]);
}

quint16 Reader::u16()
{
    // The high byte is read in its own statement because C++ does not fix the order of two calls
    // joined by `|`. Bytes 0x12 0x34 give 0x1234.
    const quint16 hi = u8();
    return quint16((hi << 8) | u8());
}

quint32 Reader::u32()
{
    const quint32 hi = u16();
    return (hi << 16) | u16();
}

// Follows compression pointers, yet leaves `pos` just after the name as it stands in the record.
// Pointers must lead backwards and the labels may total 255 bytes at most, so both a chain of
// pointers and a loop through labels come to an end.
QString Reader::name()
{
    QStringList labels;
    qsizetype p = pos;
    bool jumped = false;
    int total = 0;
    while (true) {
        if (p >= _d.size()) throw FormatError("Truncated name");
        const quint8 b = quint8(_d[p]);
        if (b == 0) {
            if (!jumped) pos = p + 1;
            break;
        }
        if (b < 192) {
            total += b + 1;
            if (total > 255 || labels.size() >= 127) throw FormatError("Name too long");
            if (p + 1 + b > _d.size()) throw FormatError("Truncated name");
            labels.append(QString::fromUtf8(_d.constData() + p + 1, b));
            p += 1 + b;
            continue;
        }
        if (p + 1 >= _d.size()) throw FormatError("Truncated name");
        // The low 14 bits are the offset: C0 0C gives 12, the first byte after the DNS header.
        const qsizetype offset = ((b & 0x3F) << 8) | quint8(_d[p + 1]);
        if (offset >= p) throw FormatError("Name points forward");
        // Only the first jump sets `pos`; what follows is read elsewhere in the packet.
        if (!jumped) pos = p + 2;
        jumped = true;
        p = offset;
    }
    return labels.join(u'.');
}

QString instanceName(const QString &id) { return id + u'.' + kService; }

QByteArray txtData(const QString &name, const std::optional<QString> &avatarHash)
{
    Writer w;
    const std::pair<const char *, QString> entries[] = {
        {"n", name}, {"av", avatarHash.value_or(QString())}, {"ver", QString::fromLatin1(kAppVersion)}};
    bool any = false;
    for (const auto &[key, value] : entries) {
        if (value.isEmpty()) continue;
        const QByteArray entry = QByteArray(key) + '=' + value.toUtf8();
        // The length prefix is one byte, so a longer entry is left out whole, not cut.
        if (entry.size() > 255) continue;
        w.u8(quint32(entry.size()));
        w.bytes(entry);
        any = true;
    }
    // TXT data may not be empty, so a single empty string stands for no entries.
    if (!any) w.u8(0);
    return w.take();
}

namespace {
// Takes the data ready-made because its length has to be written before it.
void record(Writer &w, const QString &owner, quint16 type, quint16 cls, quint32 ttl, const QByteArray &data)
{
    w.name(owner);
    w.u16(type);
    w.u16(cls);
    w.u32(ttl);
    w.u16(quint32(data.size()));
    w.bytes(data);
}

QByteArray nameBytes(const QString &name)
{
    Writer w;
    w.name(name);
    return w.take();
}

// The comparison is case-sensitive, so parse passes lower-cased names. `id` is left alone unless
// the prefix is a peer id.
bool isInstance(const QString &name, QString *id)
{
    const QString suffix = u'.' + kService;
    if (!name.endsWith(suffix)) return false;
    const QString prefix = name.left(name.size() - suffix.size());
    if (!isPeerId(prefix)) return false;
    *id = prefix;
    return true;
}
} // namespace

// Asks for the service's PTR records and lists the own instance as a known answer. _handle
// recognises a looped-back question by that entry and does not answer it. Other nodes get an
// instance without a port from it, which _emit drops.
QByteArray questionPacket(const QString &ownId)
{
    Writer w;
    // The six header words are id, flags and the counts of questions, answers, authority records
    // and additional records.
    w.u16(0);
    w.u16(0);
    w.u16(1);
    w.u16(1);
    w.u16(0);
    w.u16(0);
    w.name(kService);
    w.u16(12);
    w.u16(1);
    record(w, kService, 12, 1, 120, nameBytes(instanceName(ownId)));
    return w.take();
}

QByteArray answerPacket(const QString &ownId, quint16 port, const QString &name,
                        const std::optional<QString> &avatarHash, const QList<QHostAddress> &addresses, quint32 ttl)
{
    const QString instance = instanceName(ownId);
    const QString host = ownId + QStringLiteral(".local");
    Writer w;
    w.u16(0);
    // Sets the response and authoritative bits.
    w.u16(0x8400);
    w.u16(0);
    w.u16(1);
    w.u16(0);
    // SRV and TXT, plus one A record for each address. The count must match the records written
    // below.
    w.u16(quint32(2 + addresses.size()));
    record(w, kService, 12, 1, ttl, nameBytes(instance));
    Writer srv;
    srv.u16(0);
    srv.u16(0);
    srv.u16(port);
    srv.name(host);
    // 0x8001 is class IN with the cache-flush bit, as these records belong to this node alone. The
    // PTR record above is shared between nodes and goes without the bit.
    record(w, instance, 33, 0x8001, ttl, srv.take());
    record(w, instance, 16, 0x8001, ttl, txtData(name, avatarHash));
    for (const QHostAddress &a : addresses) {
        Writer ip;
        ip.u32(a.toIPv4Address());
        record(w, host, 1, 0x8001, ttl, ip.take());
    }
    return w.take();
}

namespace {
// Stops at the entry limit or at a length that runs past `end`, and keeps what was read until
// then. Only the first `=` splits, so n=a=b gives a=b for n, and a repeated key keeps its last
// value.
QHash<QString, QString> readText(Reader &r, qsizetype end)
{
    QHash<QString, QString> out;
    int entries = 0;
    while (r.pos < end && entries < kMaxTextEntries) {
        const quint8 len = r.u8();
        if (r.pos + len > end) break;
        const QString entry = QString::fromUtf8(r.data().constData() + r.pos, len);
        r.pos += len;
        ++entries;
        const qsizetype eq = entry.indexOf(u'=');
        if (eq <= 0) continue;
        out.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return out;
}
} // namespace

// Throws FormatError when the packet is cut short. A records are passed over, since _emit takes
// the peer's address from the sender of the packet.
Packet parse(const QByteArray &bytes)
{
    Reader r(bytes);
    Packet p;
    r.u16();
    p.flags = r.u16();
    const int qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    for (int i = 0; i < qd; ++i) {
        const QString name = r.name().toLower();
        const quint16 type = r.u16();
        r.u16();
        if (name == kService && (type == 12 || type == 255)) p.asksForUs = true;
    }
    // Finds or adds the instance, so that PTR, SRV and TXT records for one id end up together. The
    // reference holds only until the next append to the list.
    auto collect = [&](const QString &id) -> Instance & {
        for (Instance &i : p.instances)
            if (i.id == id) return i;
        p.instances.append(Instance {id, {}, {}, {}});
        return p.instances.last();
    };
    for (int i = 0; i < an + ns + ar; ++i) {
        const QString owner = r.name().toLower();
        const quint16 type = r.u16();
        r.u16();
        const quint32 ttl = r.u32();
        const quint16 len = r.u16();
        const qsizetype end = r.pos + len;
        if (end > r.size()) throw FormatError("Record overruns");
        // Once the list is full, later records are skipped, even those for instances already in
        // it.
        const bool room = p.instances.size() < kMaxInstances;
        QString id;
        if (room && type == 12 && owner == kService) {
            if (isInstance(r.name().toLower(), &id)) {
                Instance &inst = collect(id);
                // The TTL of an SRV record wins whichever comes first: this line only fills a gap,
                // while the SRV branch overwrites.
                if (!inst.ttl) inst.ttl = ttl;
            }
        } else if (room && type == 33 && len >= 6 && isInstance(owner, &id)) {
            r.u16();
            r.u16();
            const quint16 port = r.u16();
            Instance &inst = collect(id);
            inst.port = port;
            inst.ttl = ttl;
        } else if (room && type == 16 && isInstance(owner, &id)) {
            const auto text = readText(r, end);
            collect(id).text = text;
        }
        // Jumping to the end keeps the next record aligned, however much of this one was read.
        r.pos = end;
    }
    return p;
}

} // namespace mdns

MdnsDiscovery::MdnsDiscovery(std::function<std::optional<QString>()> avatarHash, std::function<QString()> name,
                             QString id, quint16 chatPort, quint16 mdnsPort, QHostAddress group,
                             InterfaceLister interfaces)
    : _avatarHash(std::move(avatarHash)), _name(std::move(name)), _id(std::move(id)), _chatPort(chatPort),
      _mdnsPort(mdnsPort), _group(std::move(group)), _interfaces(std::move(interfaces)), _lastPacket(clock::nowMs())
{
    // The answer limits use elapsed time, so a change of the system clock does not upset them.
    auto watch = std::make_shared<QElapsedTimer>();
    watch->start();
    stopwatch = [watch] { return watch->elapsed(); };
    // Gives 20 to 119 ms, which spreads the replies of nodes that hear the same question.
    answerDelay = [] { return 20 + int(QRandomGenerator::global()->bounded(100)); };
}

MdnsDiscovery::~MdnsDiscovery() = default;

QCoro::Task<void> MdnsDiscovery::start()
{
    try {
        _socket = UdpSocket::open(_mdnsPort, 255);
        _socket->maxDatagram = mdns::kMaxPacket + 1;
        _socket->setMulticastLoop(true);
        auto refreshInterfacesStep = refreshInterfaces();
        co_await refreshInterfacesStep;
        _socket->onDatagram = [this](const QByteArray &d, const QHostAddress &from) {
            if (_socket) _handle(d, from);
        };
        query();
        announce();
    } catch (const std::exception &e) {
        _socket.reset();
        qCWarning(lcDiscovery).noquote() << QStringLiteral("Không bật được dò tìm mDNS, vẫn dùng UDP: %1").arg(QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> MdnsDiscovery::refreshInterfaces()
{
    if (!_socket) co_return;
    const auto list = _interfaces();
    if (!list) co_return;
    QList<QHostAddress> addresses;
    QSet<QString> seen;
    for (const NetInterface &iface : *list) {
        if (iface.addresses.isEmpty() || isTunnelInterface(iface.name)) continue;
        addresses += iface.addresses;
        const QString key = iface.name + u':' + iface.addresses.first().toString();
        seen.insert(key);
        if (!_joined.contains(key) && (tapOnly || _socket->joinGroup(_group, iface.addresses.first())))
            _joined.insert(key);
    }
    // Forgets interfaces that have gone, so that they are joined again if they return.
    _joined.intersect(seen);
    _addresses = addresses;
    if (_joined.isEmpty()) {
        if (!tapOnly) _socket->joinGroup(_group, QHostAddress());
        _joined.insert(QStringLiteral("default"));
    }
}

void MdnsDiscovery::_sendToGroup(const QByteArray &packet)
{
    if (tap) tap(packet);
    if (tapOnly || !_socket) return;
    for (const QHostAddress &a : _addresses) {
        if (!_socket->setMulticastInterface(a)) continue;
        _socket->sendTo(packet, _group, _mdnsPort);
    }
    if (_addresses.isEmpty()) _socket->sendTo(packet, _group, _mdnsPort);
}

void MdnsDiscovery::announce(bool bye)
{
    if (!_socket) return;
    // A TTL of 0 is the mDNS goodbye; _emit on the receiving side turns it into `bye`.
    _sendToGroup(mdns::answerPacket(_id, _chatPort, _name(), _avatarHash(), _addresses, bye ? 0 : 120));
}

void MdnsDiscovery::query()
{
    if (!_socket) return;
    _sendToGroup(mdns::questionPacket(_id));
}

void MdnsDiscovery::_handle(const QByteArray &bytes, const QHostAddress &from)
{
    // Set before the checks, because a malformed packet also shows that the socket receives.
    _lastPacket = clock::nowMs();
    if (bytes.size() > mdns::kMaxPacket) return;
    mdns::Packet packet;
    try {
        packet = mdns::parse(bytes);
    } catch (const FormatError &) {
        return;
    }
    bool listsOwn = false;
    for (const mdns::Instance &i : packet.instances) {
        if (i.id == _id) listsOwn = true;
        _emit(i, from);
    }
    if (listsOwn) _heardOwnEcho = true;
    // Bit 0x8000 marks a response, which must not be answered.
    if (packet.asksForUs && !(packet.flags & 0x8000) && !listsOwn) _answerQuestion(from);
}

void MdnsDiscovery::_emit(const mdns::Instance &i, const QHostAddress &from)
{
    // An instance known only from PTR or TXT records has no port, so there is nothing to connect
    // to and it is not reported.
    if (i.id == _id || !i.port || *i.port < 1 || *i.port > 65535) return;
    Announcement a;
    a.id = i.id;
    a.name = cleanDisplayName(i.text.value(QStringLiteral("n")));
    const auto av = i.text.constFind(QStringLiteral("av"));
    if (av != i.text.cend() && !av->isEmpty() && av->size() <= 64) a.avatarHash = *av;
    const auto ver = i.text.constFind(QStringLiteral("ver"));
    if (ver != i.text.cend()) a.version = cleanDisplayName(*ver);
    a.address = from;
    a.port = *i.port;
    a.bye = i.ttl && *i.ttl == 0;
    Q_EMIT announcements(a);
}

// Accepts a question from one asker at most once in 5 seconds, and one per second overall. A
// refused question is not recorded: if A asks at 0 ms and B at 400, B is accepted when it asks
// again at 1000. The reply goes to the whole group, so one serves several askers.
void MdnsDiscovery::_answerQuestion(const QHostAddress &asker)
{
    const qint64 now = stopwatch();
    const QString key = asker.toString();
    const auto last = _answeredAt.constFind(key);
    if (last != _answeredAt.cend() && now - *last < 5000) return;
    if (_answeredOnce && now - _lastAnswer < 1000) return;
    // Clearing bounds the table's memory. It forgets the limits per asker, but the one-second
    // limit still applies.
    if (_answeredAt.size() > 512) _answeredAt.clear();
    _answeredAt.insert(key, now);
    _lastAnswer = now;
    _answeredOnce = true;
    // With `this` as context the timer does not fire after the object is destroyed, and the socket
    // test covers a stop during the delay.
    QTimer::singleShot(answerDelay(), this, [this] {
        if (_socket) announce();
    });
}

QCoro::Task<void> MdnsDiscovery::stop()
{
    if (_stopped) co_return;
    _stopped = true;
    // The goodbye has to leave before the socket is closed.
    announce(true);
    _socket.reset();
    _joined.clear();
}

} // namespace palvero
