#pragma once

namespace palvero {

// Keeps freed heap memory for reuse instead of handing it back to the system after every
// large buffer: streaming frames otherwise spends a quarter of its time in page faults.
void tuneAllocator();

} // namespace palvero
