#include "display/commlog.h"

#include "shell/clock.h"

namespace kvtx {

CommLog::CommLog(const Clock& clock) : m_clock(clock) {}

QString CommLog::timeStamp(const QDateTime& local)
{
    return local.toString(QStringLiteral("yyMMdd_hhmmss "));
}

void CommLog::AddLogLine(const QString& text)
{
    append(timeStamp(m_clock.now()) + text);
}

void CommLog::appendRaw(const QString& text)
{
    append(text);
}

void CommLog::clear()
{
    m_lines.clear();
    if (m_observer)
        m_observer(QString(), -1);
}

void CommLog::setObserver(std::function<void(const QString&, int)> observer)
{
    m_observer = std::move(observer);
}

void CommLog::append(const QString& entry)
{
    // A text with line breaks becomes several lines; each counts towards the limit.
    QString normalized = entry;
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    m_lines += normalized.split(QLatin1Char('\n'));

    int removed = 0;
    if (m_lines.size() > MaxLines) {
        removed = static_cast<int>(m_lines.size()) - (MaxLines - 1);
        m_lines.remove(0, removed);
    }
    if (m_observer)
        m_observer(normalized, removed);
}

} // namespace kvtx
