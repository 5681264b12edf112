/*
 * Serves scripted answers over TLS, so that client code can be tested against a real socket.
 * Creating an HttpsServer adds the process's certificate to Qt's default TLS configuration and
 * starts listening on a port the system picks. Tests give a path its handler with route() and hand
 * url() to the client. serve() collects a request up to the end of its headers, counts it and
 * passes the socket to the handler, which may answer through respond(). All this happens in the
 * event loop, so the test has to keep it running.
 */
#pragma once
// A small HTTPS server on 127.0.0.1 for the update tests, with a certificate made on the spot and
// trusted by this test process only.

#include <QHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <functional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace palvero::test {

// A self-signed certificate for 127.0.0.1 and localhost, with its key, as PEM.
inline std::pair<QByteArray, QByteArray> makeCertificate()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // The signature covers the fields and extensions, so it has to come after all of them.
    X509_sign(cert, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO *bio = BIO_new(BIO_s_mem());
        write(bio);
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // The bytes belong to the BIO, so they are copied before it is freed.
        QByteArray out(data, n);
        BIO_free(bio);
        return out;
    };
    const QByteArray certPem = pem([&](BIO *b) { PEM_write_bio_X509(b, cert); });
    const QByteArray keyPem = pem([&](BIO *b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return {certPem, keyPem};
}

class HttpsServer : public QObject {
public:
    // What a path gets: the handler writes a whole response, part of one, or nothing at all.
    using Handler = std::function<void(QSslSocket *)>;

    HttpsServer()
    {
        // One certificate per process: trust anchors with the same name would shadow each other.
        static const std::pair<QByteArray, QByteArray> pem = makeCertificate();
        const QByteArray &certPem = pem.first, &keyPem = pem.second;
        const QSslCertificate cert(certPem, QSsl::Pem);
        QSslConfiguration server = QSslConfiguration::defaultConfiguration();
        server.setLocalCertificate(cert);
        server.setPrivateKey(QSslKey(keyPem, QSsl::Ec, QSsl::Pem));
        server.setPeerVerifyMode(QSslSocket::VerifyNone);
        _server.setSslConfiguration(server);
        // Trusted by this process alone.
        QSslConfiguration client = QSslConfiguration::defaultConfiguration();
        // Code that takes the default configuration after this gets the added trust, so the server
        // has to be built before the client connects.
        client.addCaCertificate(cert);
        QSslConfiguration::setDefaultConfiguration(client);
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *s = _server.nextPendingConnection()) serve(static_cast<QSslSocket *>(s));
        });
        _server.listen(QHostAddress::LocalHost);
    }

    QString url(const QString &path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path); }
    void route(const QString &path, Handler h) { _routes[path] = std::move(h); }
    int requests(const QString &path) const { return _count.value(path); }

    static void respond(QSslSocket *s, int status, const QByteArray &body, const QByteArray &extraHeaders = {})
    {
        // Each extra header must end with its own \r\n, because the blank line that closes the
        // headers follows directly.
        s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size())
                 + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
        s->disconnectFromHost();
    }

private:
    void serve(QSslSocket *s)
    {
        // Ties the socket to the server, so connections left open by silent or stalled handlers
        // are deleted with it.
        s->setParent(this);
        auto request = std::make_shared<QByteArray>();
        QObject::connect(s, &QSslSocket::readyRead, s, [this, s, request] {
            if (request->endsWith("\r\n\r\n")) return; // answered already
            *request += s->readAll();
            // Headers can arrive in pieces, so the buffer is kept between readyRead calls until
            // the blank line is in.
            if (!request->contains("\r\n\r\n")) return;
            // For "GET /update.json HTTP/1.1" the second word is the path. A query would be part
            // of it and would have to match the route too.
            const QString path = QString::fromLatin1(request->split(' ').value(1));
            *request = "\r\n\r\n";
            // Counted before the handler is looked up, so paths with no route or no answer count
            // too.
            ++_count[path];
            const auto it = _routes.constFind(path);
            if (it == _routes.constEnd())
                respond(s, 404, "no");
            else
                (*it)(s);
        });
    }

    QSslServer _server;
    QHash<QString, Handler> _routes;
    QHash<QString, int> _count;
};

} // namespace palvero::test
