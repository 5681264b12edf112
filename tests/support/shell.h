#pragma once
// Runs a shell command line and tells whether it succeeded; for setting up network namespaces.

#include <QProcess>
#include <QString>

namespace palvero::test {

inline bool sh(const QString &command)
{
    QProcess p;
    p.start("sh", {"-c", command});
    p.waitForFinished(20000);
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace palvero::test
