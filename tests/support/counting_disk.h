#pragma once
// Shared by the hostile tests and benchmarks: a store disk that counts what it writes, and a
// peer's end of a channel that counts the node's answers by type.

#include "store/store.h"
#include "wire/secure_channel.h"

#include <QCoro/QCoroTask>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace palvero::test {

class CountingDisk : public StoreFiles {
public:
    std::atomic<qint64> written {0};
    void writeAtomic(const QString &path, const QString &tmp, const QByteArray &data) override
    {
        StoreFiles::writeAtomic(path, tmp, data);
        written += data.size();
    }
    void append(const QString &path, const QByteArray &data) override
    {
        StoreFiles::append(path, data);
        written += data.size();
    }
};

// Reads `channel` until it ends, counting each JSON message under its "t".
inline QCoro::Task<void> countAnswers(std::shared_ptr<SecureChannel> channel, std::shared_ptr<std::map<std::string, int>> counts)
{
    try {
        while (auto m = co_await channel->next())
            if (m->isJson()) ++(*counts)[m->json->value("t", std::string())];
    } catch (...) {
    }
}

} // namespace palvero::test
