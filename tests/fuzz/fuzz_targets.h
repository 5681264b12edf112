#pragma once
// Bodies of the libFuzzer targets, shared with the test that replays the seed corpus.

#include <cstddef>
#include <cstdint>

namespace palvero::fuzz {

void frames(const uint8_t *data, size_t size); // hostile byte streams into FrameDecoder
void json(const uint8_t *data, size_t size);   // hostile bytes into decodeJson

} // namespace palvero::fuzz
