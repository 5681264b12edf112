// The libFuzzer entry of every target; PALVERO_FUZZ_TARGET names the body in fuzz_targets.cpp.
#include "fuzz_targets.h"

#include <QCoreApplication>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    // State the targets keep between inputs is made now, so the first input is not taken for a leak.
    palvero::fuzz::PALVERO_FUZZ_TARGET(nullptr, 0);
    // ...and taken down before the leak check at exit, which would report it otherwise.
    std::atexit([] { palvero::fuzz::nodeMessageShutdown(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    palvero::fuzz::PALVERO_FUZZ_TARGET(data, size);
    return 0;
}
