#pragma once

#include <QLocale>
#include <QString>

namespace kvtx {

// The number format that the graph and the mouse-over texts use, and that the main display
// leaves in force after every refresh.
inline constexpr const char* SIFormatDefault = "%9.3f";

// Formats v with a printf-like format of one floating-point conversion ("%7.2f", "%.2f ",
// "%6.3f": flags - 0 + and blank, width, precision), with the decimal separator of `locale` in
// place of the point. The digits never depend on the process's C locale; the width counts the
// separator as one character.
[[nodiscard]] QString FormatFixed(double v, const QString& format, const QLocale& locale = QLocale());

// The value scaled to an SI prefix, formatted with `format`, followed by exactly one prefix
// character: Y Z E P T G M K above 999, y z a f p n µ m below 1, a blank without prefix (zero
// and values below 1e-27 included). Not a number gives 0 formatted and "-". Callers append
// the unit text.
[[nodiscard]] QString FormatSI(double v, const QString& format = QString::fromLatin1(SIFormatDefault),
                               const QLocale& locale = QLocale());

// Measured value `index` (MeasuredIndex) as the main display shows it: voltages and frequency
// with "%7.2f", currents, powers and energies with "%7.2f " (a blank before the prefix), each
// with an SI prefix and its unit; power factors plain with "%6.3f".
[[nodiscard]] QString FormatMeasured(int index, double v, const QLocale& locale = QLocale());

// A quantity as readers outside the window get it (the terminal, the web page and its JSON, the
// line's texts): `decimals` decimals with the decimal separator of `locale`, a blank, then the SI
// prefix and the unit, with a lower-case k for kilo: "114.37 kW", "230.50 V", "1.52 MVA",
// "500.00 mW", "15.44 kvar". The scaling is the window's (a prefix above 999 and below 1). A
// value that is not a number is "—" (missing), never a number. The window keeps FormatSI.
[[nodiscard]] QString FormatQuantity(double v, QLatin1String unit, const QLocale& locale = QLocale(), int decimals = 2);

// The unit of measured value `index` (MeasuredIndex): V, A, W, var, VA, Hz, Wh, varh, VAh, or an
// empty text for the power factors.
[[nodiscard]] QLatin1String MeasuredUnit(int index);

// Measured value `index` for readers outside the window: FormatQuantity with its unit, the power
// factors plain with three decimals ("0.950").
[[nodiscard]] QString FormatMeasuredQuantity(int index, double v, const QLocale& locale = QLocale());

} // namespace kvtx
