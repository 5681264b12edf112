/*
 * Declares the packet layer for one DNS service and the object that speaks it on the network.
 * Questions and answers come back as finished byte arrays, while received bytes go through parse,
 * which gives a Packet of collected Instance entries or throws FormatError. MdnsDiscovery holds
 * the socket and the record of past answers, and passes on what it hears through the announcements
 * signal. Starting, refreshing and stopping give tasks to await; announce and query are plain
 * calls.
 */
#pragma once
// A small mDNS responder and browser for exactly one service type, beside the LAN announcements
// for networks that pass UDP 5353 but drop other multicast or broadcast.

#include "wire/udp.h"
#include "discovery/announcement.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace palvero {

namespace mdns {

inline const QString kService = QStringLiteral("_palvero._tcp.local");
constexpr qsizetype kMaxPacket = 9000;
constexpr int kMaxInstances = 16;
constexpr int kMaxTextEntries = 8;

// Appends big-endian fields, as DNS needs: u32 splits into two u16 and those into bytes, and the
// mask in u8 drops the higher bits. u16(5353), which is 0x14E9, appends 14 and then E9.
class Writer {
public:
    void u8(quint32 v) { _b.append(char(v & 0xFF)); }
    void u16(quint32 v) { u8(v >> 8); u8(v); }
    void u32(quint32 v) { u16(v >> 16); u16(v); }
    void bytes(const QByteArray &b) { _b.append(b); }
    void name(const QString &name);
    // Returns a reference and empties nothing, so copy the bytes if they must outlive the writer.
    const QByteArray &take() const { return _b; }

private:
    QByteArray _b;
};

// Holds the whole packet rather than one record, because a DNS compression pointer is an offset
// from the packet's start.
class Reader {
public:
    explicit Reader(QByteArray data) : _d(std::move(data)) {}
    quint8 u8();
    quint16 u16();
    quint32 u32();
    QString name(); // follows compression pointers; throws FormatError
    qsizetype pos = 0;
    qsizetype size() const { return _d.size(); }
    const QByteArray &data() const { return _d; }

private:
    QByteArray _d;
};

QString instanceName(const QString &id);
QByteArray txtData(const QString &name, const std::optional<QString> &avatarHash);
QByteArray questionPacket(const QString &ownId);
QByteArray answerPacket(const QString &ownId, quint16 port, const QString &name,
                        const std::optional<QString> &avatarHash, const QList<QHostAddress> &addresses, quint32 ttl);

struct Instance {
    QString id;
    std::optional<qint64> port;
    // In mDNS a TTL of 0 withdraws a record, so 0 must stay distinct from no TTL at all.
    std::optional<quint32> ttl;
    QHash<QString, QString> text;
};

struct Packet {
    quint16 flags = 0;
    bool asksForUs = false;
    QList<Instance> instances; // in the order first collected
};

Packet parse(const QByteArray &packet); // throws FormatError

} // namespace mdns

class MdnsDiscovery : public QObject {
    Q_OBJECT
public:
    // The avatar hash and the name come as functions, so a later change can be picked up without a
    // new object; the id and the ports are fixed values.
    MdnsDiscovery(std::function<std::optional<QString>()> avatarHash, std::function<QString()> name, QString id,
                  quint16 chatPort, quint16 mdnsPort = 5353, QHostAddress group = QHostAddress(QStringLiteral("224.0.0.251")),
                  InterfaceLister interfaces = systemInterfaces);
    ~MdnsDiscovery() override;

    QCoro::Task<void> start();
    void announce(bool bye = false);
    void query();
    QCoro::Task<void> refreshInterfaces();
    QCoro::Task<void> stop();

    bool heardOwnEcho() const { return _heardOwnEcho; }
    qint64 lastPacket() const { return _lastPacket; }
    bool hasSocket() const { return bool(_socket); }
    const QSet<QString> &joined() const { return _joined; }

    void _handle(const QByteArray &packet, const QHostAddress &from);

    // Tests replace these: a monotonic reading in milliseconds, and the answer delay.
    std::function<qint64()> stopwatch;
    std::function<int()> answerDelay;
    // Tests watch what would be multicast instead of sending it.
    std::function<void(const QByteArray &)> tap;
    bool tapOnly = false;

Q_SIGNALS:
    void announcements(const palvero::Announcement &announcement);

private:
    void _sendToGroup(const QByteArray &packet);
    void _emit(const mdns::Instance &instance, const QHostAddress &from);
    void _answerQuestion(const QHostAddress &asker);

    std::function<std::optional<QString>()> _avatarHash;
    std::function<QString()> _name;
    QString _id;
    quint16 _chatPort, _mdnsPort;
    QHostAddress _group;
    InterfaceLister _interfaces;
    std::unique_ptr<UdpSocket> _socket;
    QSet<QString> _joined;
    QList<QHostAddress> _addresses;
    qint64 _lastPacket;
    bool _heardOwnEcho = false;
    QHash<QString, qint64> _answeredAt;
    qint64 _lastAnswer = 0;
    // Needed beside _lastAnswer because 0 can be a real monotonic reading and so cannot mean that
    // no answer was sent.
    bool _answeredOnce = false;
    bool _stopped = false;
};

} // namespace palvero
