// Start-up and idle memory of the real program with an empty profile, under the display in
// $DISPLAY (run it with xvfb-run): process start to the first frame of the window, then the
// resident size after 10 s of idling.
#include "bench_util.h"
#include "program_run.h"

#include <QTemporaryDir>

using namespace palvero;
using namespace palvero::bench;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_startup needs a display: xvfb-run -a bench_startup\n");
        return 2;
    }
    Namespace ns;
    constexpr int kRuns = 5;
    std::vector<double> firstFrameMs;
    long idleKb = -1, privateKb = -1;
    for (int i = 0; i < kRuns; ++i) {
        QTemporaryDir home;
        ProgramRun program(home.path(), ns);
        const long long frame = program.waitForFirstFrame(20000);
        if (frame == 0) {
            std::fprintf(stderr, "no frame reported: %s\n", program.errors().constData());
            return 1;
        }
        firstFrameMs.push_back((frame - program.startedNs) / 1e6);
        if (i == kRuns - 1) {
            loop::waitFor([] { return false; }, 10000);
            idleKb = program.rssKb();
            privateKb = program.privateKb();
        }
    }
    std::sort(firstFrameMs.begin(), firstFrameMs.end());
    const double median = firstFrameMs[kRuns / 2];
    std::printf("start to first frame (empty profile, %d runs%s): median %.0f ms, worst %.0f ms   goal <= 100 ms %s\n", kRuns,
                ns.ok ? ", private network" : "", median, firstFrameMs.back(), median <= 100 ? "PASS" : "FAIL");
    std::printf("idle resident memory after 10 s: %.1f MB   goal <= 60 MB %s; of it the program's own: %.1f MB   goal <= 16 MB %s\n",
                idleKb / 1024.0, idleKb <= 60 * 1024 ? "PASS" : "FAIL", privateKb / 1024.0, privateKb <= 16 * 1024 ? "PASS" : "FAIL");
    return 0;
}
