// The GStreamer media engine as a module the program loads with its first call (see
// media_module.h).

#include "gst_media_engine.h"

extern "C" __attribute__((visibility("default"))) palvero::ui::MediaEngine *palveroCreateMediaEngine(bool testSources)
{
    using palvero::launcher::GstEngineOptions;
    return new palvero::launcher::GstMediaEngine(testSources ? GstEngineOptions::testSources() : GstEngineOptions());
}
