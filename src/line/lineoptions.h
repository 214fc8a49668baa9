#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kvtx {

struct Settings;

// Several meters on one line: the device addresses of an RS485 bus (/r ... /meters 1-4,7) or the
// unit ids behind one Modbus TCP gateway (/a 10.0.0.5 /meters 1,2,3), polled in turn by one
// worker that owns the line.
struct LineOptions
{
    QList<quint8> units; // in the order given, no duplicates
    int gapMs = 0;       // the extra pause between two frames (on top of 3.5 characters on RTU)
};

// The extra pause between two frames when /linegap is not given: 5 ms on RTU (enough for the
// latency of USB adapters that switch the RS485 driver), 0 on TCP.
inline constexpr int DefaultRtuLineGapMs = 5;
inline constexpr int MaxLineGapMs = 1000;

struct LineOptionsResult
{
    std::optional<LineOptions> options; // nothing: /meters is absent (one meter, as always)
    QString error;                      // not empty: a wrong value; the logger does not start
};

// Reads /meters LIST and /linegap MS (long names only, the usual option forms) for the line
// kind of the settings (RtuMode). Numbers and ranges separated by commas ("1-4,7"); RTU
// addresses 1..247, TCP unit ids 1..255 (0 is the broadcast address); duplicates, text and an empty list are errors naming
// the option.
[[nodiscard]] LineOptionsResult ReadLineOptions(const QStringList& params, const Settings& settings);

// The list alone, for tests: the units, or an error text that names `option` ("Option /meters: ...").
[[nodiscard]] std::optional<QList<quint8>> ParseMeterList(const QString& text, bool rtu, QString* error,
                                                         const QString& option = QStringLiteral("meters"));

// Finding the meters on a line (/scan [LIST]): every address of the list is probed on the line
// of the usual options. Without a list: RTU addresses or TCP unit ids 1..247.
struct ScanOptionsResult
{
    bool wanted = false;  // /scan was given
    QList<quint8> units;  // the addresses to probe, in the order given
    QString error;        // not empty: a wrong list (or /scan with /meters); nothing is probed
};
[[nodiscard]] ScanOptionsResult ReadScanOptions(const QStringList& params, const Settings& settings);
inline constexpr int DefaultScanLastUnit = 247;

// The line's own name: the serial port's file name ("ttyUSB0"), or the host text with the port
// when it is not 502 ("10_0_0_5", "127_0_0_1_1502"), by NodeName (the MQTT prefix's node rule).
[[nodiscard]] QString LineName(const Settings& settings);
// A meter's name within its line, as log lines show it: "DEV_5" (RTU address or TCP unit id).
[[nodiscard]] QString MeterShortName(quint8 unit);
// A meter's id, unique across lines: "<line name>-DEV_<n>" ("ttyUSB0-DEV_5"). Its data folder
// is .../Kestrimo/<family>/<id>/, its MQTT prefix <prefix>/<id>, its metrics label meter="<id>".
[[nodiscard]] QString MeterId(const QString& lineName, quint8 unit);

} // namespace kvtx
