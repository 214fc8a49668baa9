#include "shell/gui/historylauncher.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace kvtx {

QString FindHistoryViewer(const QString& appDir)
{
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("kvtx-history.exe");
#else
    const QString name = QStringLiteral("kvtx-history");
#endif
    const QFileInfo beside(QDir(appDir).filePath(name));
    if (beside.isFile() && beside.isExecutable())
        return beside.absoluteFilePath();
    return QStandardPaths::findExecutable(QStringLiteral("kvtx-history"));
}

QString StartHistoryViewer(const QString& appDir, const QString& folder, const ProgramStarter& starter)
{
    const QString program = FindHistoryViewer(appDir);
    if (program.isEmpty())
        return QStringLiteral("The history viewer kvtx-history was found neither beside this program nor on the "
                              "PATH.");
    QStringList arguments;
    QString dir = folder;
    while (dir.size() > 1 && (dir.endsWith(QLatin1Char('/')) || dir.endsWith(QLatin1Char('\\'))))
        dir.chop(1);
    if (!dir.isEmpty() && QDir(dir).exists())
        arguments << QDir::toNativeSeparators(dir);
    // An argument list, never a command line: the folder's name reaches the viewer as it is.
    const bool started = starter ? starter(program, arguments) : QProcess::startDetached(program, arguments);
    if (!started)
        return QStringLiteral("The history viewer could not be started:\n") + QDir::toNativeSeparators(program);
    return {};
}

} // namespace kvtx
