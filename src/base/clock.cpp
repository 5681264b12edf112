/*
 * Reads the system clock unless a replacement function is set, which is kept in one function-local
 * static.
 */
#include "base/clock.h"

#include <QDateTime>

namespace palvero::clock {

namespace {
std::function<qint64()> &source()
{
    static std::function<qint64()> s;
    return s;
}
} // namespace

qint64 nowMs()
{
    auto &s = source();
    return s ? s() : QDateTime::currentMSecsSinceEpoch();
}

void setSource(std::function<qint64()> s) { source() = std::move(s); }

} // namespace palvero::clock
