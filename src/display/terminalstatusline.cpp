#include "display/terminalstatusline.h"

#include <QByteArray>

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kvtx {

namespace {

constexpr char kEraseLine[] = "\r\x1b[K"; // to the start of the line, then erase to its end
constexpr int kDefaultColumns = 80;       // when the terminal does not say

void put(std::FILE* f, const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), f);
}

} // namespace

TerminalStatusLine::TerminalStatusLine(std::FILE* term, std::FILE* other, bool otherIsTerminal)
    : m_term(term), m_other(other), m_otherIsTerminal(otherIsTerminal)
{
}

TerminalStatusLine::~TerminalStatusLine()
{
    clear();
}

bool TerminalStatusLine::isTerminal(std::FILE* f)
{
#ifdef _WIN32
    return _isatty(_fileno(f)) != 0;
#else
    return ::isatty(::fileno(f)) != 0;
#endif
}

bool TerminalStatusLine::usableTerminal(std::FILE* f)
{
    if (!isTerminal(f))
        return false;
#ifdef _WIN32
    // The console interprets the sequences only with virtual-terminal processing switched on
    // (Windows 10 and later); without it the line is not shown.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
#endif
}

int TerminalStatusLine::columns() const
{
    if (m_fixedColumns > 0)
        return m_fixedColumns;
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(m_term)));
    if (GetConsoleScreenBufferInfo(h, &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize ws{};
    if (::ioctl(::fileno(m_term), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
#endif
    return kDefaultColumns;
}

void TerminalStatusLine::show(const QString& text)
{
    m_text = text;
    draw();
}

void TerminalStatusLine::draw()
{
    // One column stays free: a line that fills the last column would leave the cursor waiting
    // to wrap on some terminals.
    const int room = qMax(0, columns() - 1);
    put(m_term, kEraseLine + m_text.left(room).toLocal8Bit());
    std::fflush(m_term);
    m_drawn = true;
}

void TerminalStatusLine::erase()
{
    if (!m_drawn)
        return;
    put(m_term, kEraseLine);
    std::fflush(m_term);
    m_drawn = false;
}

void TerminalStatusLine::writeLine(std::FILE* f, const QByteArray& line)
{
    const bool onScreen = m_drawn && (f == m_term || (f == m_other && m_otherIsTerminal));
    if (onScreen)
        erase();
    put(f, line);
    std::fputc('\n', f);
    std::fflush(f);
    if (onScreen)
        draw();
}

void TerminalStatusLine::clear()
{
    erase();
    m_text.clear();
}

} // namespace kvtx
