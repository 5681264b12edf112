// The program's media engine comes from a module loaded with the first call.
#include "media_module.h"
#include "test_util.h"

#include <QVideoSink>
#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace palvero;
using launcher::ModuleMediaEngine;

namespace {

bool moduleLoaded() { return ::dlopen(PALVERO_MEDIA_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

TEST(MediaModule, LoadsWithTheFirstUseAndGivesAWorkingEngine)
{
    ModuleMediaEngine engine(QStringLiteral(PALVERO_MEDIA_MODULE_PATH), true);
    // The call screen makes its renderers at once, long before a call loads the module.
    auto renderer = engine.createRenderer();
    QVideoSink sink;
    renderer->initialise();
    renderer->setVideoSink(&sink);
    renderer->setSource(nullptr);
    ASSERT_FALSE(moduleLoaded());

    ui::MediaEngine &loaded = engine.engine();
    ASSERT_TRUE(moduleLoaded());
    using Missing = const char *(*)();
    void *module = ::dlopen(PALVERO_MEDIA_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    const auto missing = reinterpret_cast<Missing>(::dlsym(module, "palveroMediaEngineMissing"));
    ASSERT_TRUE(missing);
    if (*missing()) GTEST_SKIP() << "GStreamer elements missing: " << missing();
    EXPECT_EQ(&loaded, &engine.engine()); // loaded once

    ui::MediaConstraints constraints;
    constraints.video = true;
    const auto stream = test::run(engine.getUserMedia(constraints));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->tracks().size(), 2);
    EXPECT_EQ(stream->videoTracks().size(), 1);
    renderer->setSource(stream);
    const auto pc = test::run(engine.createPeerConnection({}));
    ASSERT_TRUE(pc);
    pc->close();
    renderer->setSource(nullptr);
    renderer->dispose();
    stream->dispose();
}

TEST(MediaModule, AMissingModuleFailsTheCallInPlainWords)
{
    ModuleMediaEngine engine(QStringLiteral("/nonexistent/palvero_gst.so"), true);
    auto renderer = engine.createRenderer();
    renderer->setSource(nullptr); // nothing to load for no stream
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            test::run(engine.createPeerConnection({}));
            ADD_FAILURE() << "a call set up without its engine";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "không tải được phần gọi điện của chương trình");
        }
    }
    EXPECT_THROW(test::run(engine.getUserMedia({})), std::runtime_error);
}

} // namespace
