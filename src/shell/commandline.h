#pragma once

#include "shell/settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kvtx {

// The command line: "/" options only, no positional arguments.
//
// Ways to give an option n (its one-letter or long name, matched without regard to ASCII case):
//   /n value     the value is the next parameter; none, or one beginning with "/", means no value
//   //n=value    the value is everything after the first "="; "//n" alone has an empty value
//   /n=value     not recognised (ignored)
// The one-letter name is looked for first; the long name only when no parameter has the
// one-letter name. Parameters are searched from the last to the first, so the occurrence nearest
// the end counts. A value option with an empty value leaves its setting alone.

// Reads the options into settings: values /d /b /f /g /k /a /p /t /s in that order, then the
// flags /r /c /m /n /? /headless, then keeps SavePeriod within -1..3599 (below -1 becomes 5).
// Returns warnings for the user (standard error or a message box); nothing else is reported.
[[nodiscard]] QStringList ApplyCommandLine(const QStringList& params, Settings& settings);

// Options that ask for protection (TLS to the broker, HTTPS) and were given without a file, most
// often because the path began with "/" and was read as the next option: one message for each,
// in the order of the list in commandline.cpp. Any message means the program does not start
// (exit code 2), with or without a window, rather than run without the protection asked for.
[[nodiscard]] QStringList ProtectionOptionsWithoutFile(const QStringList& params);

// What the window passes over in silence and a logger without a window refuses: an option that
// is not known (a typo such as /meter, or /dev=5), a value option without its value (at the end,
// or followed by a parameter that begins with "/", so that a path such as /dev/ttyUSB1 is read as
// the next option) and a parameter that is neither an option nor an option's value. One message
// for each, naming the option and the //name=value form where that is the way out. The options
// that ask for protection are not repeated here (ProtectionOptionsWithoutFile).
[[nodiscard]] QStringList CommandLineMistakes(const QStringList& params);

// Writes the mistakes of the command line to standard error, followed by "Not <doing>: correct
// ...". Returns whether there were any (the caller then ends with exit code 2).
bool SayCommandLineMistakes(const QStringList& params, const char* doing);

// The value of a value option given by its one-letter and long names, or an empty text.
[[nodiscard]] QString OptionValue(const QStringList& params, const QString& shortName, const QString& longName);
// A long option: whether it was given at all (with or without a value), and its value.
struct LongOptionMatch
{
    bool found = false;
    QString value;
};
[[nodiscard]] LongOptionMatch FindLongOption(const QStringList& params, const QString& name);
// Whether a flag is present under either name.
[[nodiscard]] bool HasOption(const QStringList& params, const QString& shortName, const QString& longName);

// A value read as a signed 64-bit number: leading blanks and tabs, a sign, then decimal digits
// or a base prefix ("$", "x", "0x" hexadecimal, "%" binary, "&" octal) and its digits. The whole
// text must convert; a text longer than 255 characters or a number outside the signed 64-bit
// range gives nothing.
[[nodiscard]] std::optional<qint64> ParseOptionNumber(const QString& text);
// The number stored as its low 32 bits (two's complement), or fallback when it does not convert.
[[nodiscard]] qint32 OptionInteger(const QString& text, qint32 fallback);

// The save period kept within -1..3599: below -1 becomes 5, above 3599 becomes 3599.
[[nodiscard]] qint32 SavePeriodInRange(qint32 seconds);

// The fourteen lines of the option list, joined by "\n", no line feed at the end: the /? box of
// the window and the end of the Help command's text.
[[nodiscard]] QString CommandLineHelp();
// The option list with the options of this port appended: what /? prints on standard output in
// headless mode.
[[nodiscard]] QString CommandLineHelpWithExtras();

} // namespace kvtx
