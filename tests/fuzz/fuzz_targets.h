#pragma once
// Bodies of the libFuzzer targets, shared with the test that replays the seed corpus.

#include <cstddef>
#include <cstdint>

namespace palvero::fuzz {

void frames(const uint8_t *data, size_t size);  // hostile byte streams into FrameDecoder
void json(const uint8_t *data, size_t size);    // hostile bytes into decodeJson
void hello(const uint8_t *data, size_t size);   // a hostile hello against a real handshake
void channel(const uint8_t *data, size_t size); // hostile frames after a real handshake
void announcement(const uint8_t *data, size_t size); // hostile LAN announcement datagrams
void mdnsPacket(const uint8_t *data, size_t size);   // hostile mDNS packets
void storeFiles(const uint8_t *data, size_t size);   // hostile snapshot and journal bytes at load
void sealed(const uint8_t *data, size_t size);       // hostile sealed objects into the check and the opening
void nodeMessage(const uint8_t *data, size_t size);  // hostile JSON objects into the node's dispatcher
void nodeMessageShutdown();                          // stops the node the target keeps between inputs
// Group records: a mode byte, then an envelope to verify ('v'), a group body ('g') or group
// message body ('m') signed by a member and handed to the node, or a raw group message ('r').
void groupMessage(const uint8_t *data, size_t size);
// Hostile call messages ("@C" stands for the current call's id): a message for another call, or
// one that is not well formed, never changes the current call.
void callMessage(const uint8_t *data, size_t size);
void bridgeFrame(const uint8_t *data, size_t size);  // hostile payloads into BridgeFrame.parse
// A hostile connection to the bridge server beside an authenticated node: records of an op byte
// and a length; odd ops send raw bytes, even ones a frame of kind (op >> 1) & 1.
void bridgeServer(const uint8_t *data, size_t size);

} // namespace palvero::fuzz
