#pragma once

#include <QDateTime>
#include <QStringList>

#include <functional>

namespace kvtx {

class Clock;

// The communication log without a widget: time-stamped entries, at most 300 lines (an entry
// with line breaks counts as several lines). GUI thread only.
class CommLog
{
public:
    static constexpr int MaxLines = 300;

    explicit CommLog(const Clock& clock);

    // "yymmdd_hhnnss " + text; drops the oldest lines once more than 300 are held, down to 299.
    void AddLogLine(const QString& text);
    // A line without time stamp (the first line, "Save period: ...").
    void appendRaw(const QString& text);
    void clear();

    [[nodiscard]] const QStringList& lines() const { return m_lines; }
    [[nodiscard]] QString text() const { return m_lines.join(QLatin1Char('\n')); }

    // Called after each append with the entry as appended (line breaks as LF) and how many
    // lines left the top; after clear() with an empty entry and removed = -1.
    void setObserver(std::function<void(const QString& entry, int removed)> observer);

    [[nodiscard]] static QString timeStamp(const QDateTime& local); // "yymmdd_hhnnss "

private:
    void append(const QString& entry);

    const Clock& m_clock;
    QStringList m_lines;
    std::function<void(const QString&, int)> m_observer;
};

} // namespace kvtx
