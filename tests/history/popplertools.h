#pragma once

// The poppler tools (pdftotext, pdftoppm, pdffonts, pdfinfo) that read the report PDFs back in
// the tests; scripts/install-deps.sh installs them (poppler-utils).

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <optional>

namespace kvtx::test {

// The tool's standard output, or nullopt with `why`.
inline std::optional<QString> runPopplerTool(const QString& tool, const QStringList& args, QString* why)
{
    const QString exe = QStandardPaths::findExecutable(tool);
    if (exe.isEmpty()) {
        *why = QStringLiteral("%1 not found: run scripts/install-deps.sh (poppler-utils)").arg(tool);
        return std::nullopt;
    }
    QProcess p;
    p.start(exe, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = QStringLiteral("%1 %2 failed: %3")
                   .arg(tool, args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAllStandardError()));
        return std::nullopt;
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace kvtx::test
