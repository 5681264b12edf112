#pragma once
// Typed failures. what() is the exact text other code and tests compare against.

#include <QString>
#include <stdexcept>
#include <string>

namespace palvero {

class Error : public std::runtime_error {
public:
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()) {}
    explicit Error(const std::string &message) : std::runtime_error(message) {}
    explicit Error(const char *message) : std::runtime_error(message) {}
    QString message() const { return QString::fromUtf8(what()); }
    // The form shown in logs and on screens.
    virtual QString text() const { return message(); }
};

#define PALVERO_ERROR_TYPE(Name)                                                                   \
    class Name : public Error {                                                                    \
    public:                                                                                        \
        using Error::Error;                                                                        \
    };

PALVERO_ERROR_TYPE(FormatError)
PALVERO_ERROR_TYPE(StateError)
PALVERO_ERROR_TYPE(SocketError)
PALVERO_ERROR_TYPE(TimeoutError)
PALVERO_ERROR_TYPE(ArgumentError)
PALVERO_ERROR_TYPE(CryptoError)
PALVERO_ERROR_TYPE(FileError)

#undef PALVERO_ERROR_TYPE

class HandshakeException : public Error {
public:
    using Error::Error;
    QString text() const override { return QStringLiteral("HandshakeException: ") + message(); }
};

// Text form of whatever was thrown, for logs and the startup error screen.
QString errorText(const std::exception_ptr &error);

} // namespace palvero
