#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace kvtx {

// One line at the bottom of a terminal that is rewritten in place, with ordinary lines printed
// above it: before a line goes out the status line is cleared, afterwards it is drawn again.
// The line is cut to the width of the terminal so that it never wraps (a wrapped line could not
// be cleared with one carriage return). Uses the ANSI sequences CR and "erase to end of line".
// GUI thread only; the streams are written and flushed at once.
class TerminalStatusLine
{
public:
    // `term` is the terminal the line is drawn on (standard error). Lines for `other` (standard
    // output) clear the status line first only when `otherIsTerminal`: then both streams end up
    // on the same screen.
    TerminalStatusLine(std::FILE* term, std::FILE* other, bool otherIsTerminal);
    ~TerminalStatusLine(); // clears the line, so what follows starts on an empty line
    TerminalStatusLine(const TerminalStatusLine&) = delete;
    TerminalStatusLine& operator=(const TerminalStatusLine&) = delete;

    // True when `f` is a terminal that understands the sequences (on Windows the console's
    // escape-sequence processing is switched on here); false for files, pipes and TERM=dumb.
    [[nodiscard]] static bool usableTerminal(std::FILE* f);
    [[nodiscard]] static bool isTerminal(std::FILE* f);

    // Draws `text` in place of the current status line.
    void show(const QString& text);
    // Writes `line` and a line feed to `f` above the status line.
    void writeLine(std::FILE* f, const QByteArray& line);
    // Clears the line and draws nothing more until the next show().
    void clear();

    // Fixed width in columns (tests); 0 asks the terminal each time.
    void setColumns(int columns) { m_fixedColumns = columns; }

private:
    [[nodiscard]] int columns() const;
    void draw();
    void erase();

    std::FILE* m_term;
    std::FILE* m_other;
    bool m_otherIsTerminal;
    int m_fixedColumns = 0;
    QString m_text;
    bool m_drawn = false;
};

} // namespace kvtx
