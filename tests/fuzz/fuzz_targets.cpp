#include "fuzz_targets.h"

#include "errors.h"
#include "protocol.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace palvero::fuzz {

void frames(const uint8_t *data, size_t size)
{
    if (size == 0) return;
    // The first byte picks the chunk size, so the fuzzer explores every way of splitting.
    const size_t chunk = size_t(data[0] % 17) + 1;
    FrameDecoder d;
    size_t total = 0;
    try {
        for (size_t i = 1; i < size; i += chunk) {
            const size_t n = std::min(chunk, size - i);
            d.push(QByteArray(reinterpret_cast<const char *>(data + i), qsizetype(n)));
            while (auto f = d.next()) {
                if (f->size() > kMaxFramePayload) std::abort();
                total += size_t(f->size()) + 4;
                try {
                    decodeJson(f->view());
                } catch (const FormatError &) {
                }
            }
        }
    } catch (const FormatError &) {
        return;
    }
    if (total + size_t(d.buffered()) != size - 1) std::abort(); // bytes lost or invented
}

void json(const uint8_t *data, size_t size)
{
    Json j;
    try {
        j = decodeJson(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const FormatError &) {
        return;
    }
    // What was accepted re-encodes and decodes to the same value.
    if (decodeJson(encodeJson(j)) != j) std::abort();
    (void)cleanDisplayName(j.contains("name") ? j["name"] : Json());
    (void)isUuid(j.contains("id") ? j["id"] : Json());
}

} // namespace palvero::fuzz
