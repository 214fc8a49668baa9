#include "display/headlessview.h"

#include "display/terminalstatusline.h"
#include "shell/settings.h"

namespace kvtx {

namespace {

// A message or status text on one line: line breaks become blanks.
[[nodiscard]] QString oneLine(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

} // namespace

HeadlessView::HeadlessView(const Settings& settings, std::FILE* out, std::FILE* err)
    : m_settings(settings), m_out(out), m_err(err)
{
}

void HeadlessView::writeLine(std::FILE* f, const QString& line)
{
    const QByteArray bytes = (m_prefix + line).toLocal8Bit();
    if (m_statusLine) {
        m_statusLine->writeLine(f, bytes);
        return;
    }
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), f);
    std::fputc('\n', f);
    std::fflush(f);
}

void HeadlessView::setStatusText(const QString& text)
{
    writeLine(m_err, oneLine(text));
}

void HeadlessView::logAppended(const QString& entry, int removed)
{
    if (removed < 0)
        return; // the log was cleared: nothing to print
    for (const QString& line : entry.split(QLatin1Char('\n')))
        writeLine(m_out, line);
}

bool HeadlessView::askYesNo(const QString& caption, const QString& text)
{
    writeLine(m_err, oneLine(caption + QStringLiteral(": ") + text + QStringLiteral(" Yes")));
    return true;
}

void HeadlessView::showMessage(const QString& text)
{
    writeLine(m_err, oneLine(text));
}

QString HeadlessView::addressText() const
{
    return m_settings.IpAddress;
}

QString HeadlessView::portText() const
{
    return m_settings.TcpPort;
}

} // namespace kvtx
