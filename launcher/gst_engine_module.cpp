// The GStreamer media engine as a module the program loads with its first call (see
// media_module.h).

#include "gst_media_engine.h"

#include <string>

#define PALVERO_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// The version the module was built as: a program that has run since before an upgrade must not
// use a module built against a newer App library.
PALVERO_MODULE_EXPORT const char *palveroMediaModuleVersion() { return PALVERO_VERSION; }

PALVERO_MODULE_EXPORT palvero::ui::MediaEngine *palveroCreateMediaEngine(bool testSources)
{
    using palvero::launcher::GstEngineOptions;
    return new palvero::launcher::GstMediaEngine(testSources ? GstEngineOptions::testSources() : GstEngineOptions());
}

// The GStreamer elements calls need that this machine lacks, by name; empty when none.
PALVERO_MODULE_EXPORT const char *palveroMediaEngineMissing()
{
    static std::string missing;
    QString names;
    palvero::launcher::GstMediaEngine::available(&names);
    missing = names.toStdString();
    return missing.c_str();
}
