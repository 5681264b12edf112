#pragma once
// One time source for the whole node, so tests can move time.

#include <QtGlobal>
#include <functional>

namespace palvero {
// The largest time a date can hold (±100,000,000 days around the epoch), in milliseconds.
constexpr qint64 kMaxDateMs = 8'640'000'000'000'000LL;
} // namespace palvero

namespace palvero::clock {

qint64 nowMs(); // milliseconds since the Unix epoch
// Tests replace the source; an empty function restores the system clock.
void setSource(std::function<qint64()> source);

} // namespace palvero::clock
