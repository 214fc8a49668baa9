/*
 * Turns the command line's /meters, /linegap and /scan options into lists of unit addresses and a
 * frame pause, and derives the names under which a line and its meters appear. ParseMeterList does
 * the syntax and range checks for both /meters and /scan, and each error text names the option it
 * was given for. ReadLineOptions and ReadScanOptions find their options and add the rules between
 * them. On an error they fill in no list, only the error text. LineName, MeterShortName and
 * MeterId build the ids from the settings' link kind.
 */
#include "line/lineoptions.h"

#include "comm/datafolder.h"
#include "comm/seriallink.h"
#include "shell/commandline.h"
#include "shell/settings.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <set>

namespace kvtx {

std::optional<QList<quint8>> ParseMeterList(const QString& text, bool rtu, QString* error, const QString& option)
{
    // 0 is the broadcast address on both links: a gateway passes it to every meter behind it.
    const int low = 1;
    // RTU device addresses stop at 247, while a TCP unit id may use the whole byte.
    const int high = rtu ? 247 : 255;
    const QString range = QStringLiteral("%1..%2").arg(low).arg(high);
    const auto fail = [error, &option](const QString& why) -> std::optional<QList<quint8>> {
        if (error)
            *error = QStringLiteral("Option /%1: ").arg(option) + why;
        return std::nullopt;
    };
    // Whitespace-only text is refused here, before split would hand a single blank part to the
    // pattern.
    if (text.trimmed().isEmpty())
        return fail(QStringLiteral("no meters given (write for example /%1 1-4,7).").arg(option));

    // Each part is one or two numbers of at most three digits, with spaces allowed around each
    // number and the dash. A number above 999 fails the pattern rather than the range check.
    static const QRegularExpression item(QStringLiteral("^\\s*(\\d{1,3})\\s*(?:-\\s*(\\d{1,3})\\s*)?$"));
    QList<quint8> units;
    // Holds the units taken across all parts, so "1-3,2" is refused at 2 even though each part is
    // fine alone.
    std::set<int> seen;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QRegularExpressionMatch m = item.match(part);
        if (!m.hasMatch())
            return fail(QStringLiteral("\"%1\" is not an address or a range like 1-4.").arg(part.trimmed()));
        const int first = m.captured(1).toInt();
        const int last = m.captured(2).isEmpty() ? first : m.captured(2).toInt();
        // "5-3" is refused rather than yielding nothing.
        if (last < first)
            return fail(QStringLiteral("the range \"%1\" runs backwards.").arg(part.trimmed()));
        // The bound that is out of range is the one named (1-300 names 300, not 248).
        const int outside = last > high ? last : (first != 0 && first < low ? first : -1);
        if (outside >= 0)
            return fail(QStringLiteral("%1 is outside %2 (%3).")
                            .arg(outside)
                            .arg(range, rtu ? QStringLiteral("RTU device addresses") : QStringLiteral("TCP unit ids")));
        // Units are added in the given order, so "7,1-3" yields 7,1,2,3 unsorted. The first 0,
        // out-of-range or repeated unit ends the whole parse: "0-2" fails on 0 as the broadcast
        // address.
        for (int u = first; u <= last; ++u) {
            if (u == 0)
                return fail(QStringLiteral("0 is the broadcast address, which %1; meters have %2 (%3).")
                                .arg(rtu ? QStringLiteral("every meter on the line takes")
                                         : QStringLiteral("a gateway passes to every meter behind it"),
                                     range,
                                     rtu ? QStringLiteral("RTU device addresses") : QStringLiteral("TCP unit ids")));
            if (u < low || u > high)
                return fail(QStringLiteral("%1 is outside %2 (%3).")
                                .arg(u)
                                .arg(range, rtu ? QStringLiteral("RTU device addresses")
                                                : QStringLiteral("TCP unit ids")));
            // insert reports false in second for a unit already present.
            if (!seen.insert(u).second)
                return fail(QStringLiteral("%1 is given twice.").arg(u));
            units.append(quint8(u));
        }
    }
    return units;
}

LineOptionsResult ReadLineOptions(const QStringList& params, const Settings& settings)
{
    LineOptionsResult out;
    // "/meters" without a value counts as given: an empty list is refused, not ignored.
    const LongOptionMatch meters = FindLongOption(params, QStringLiteral("meters"));
    const LongOptionMatch gap = FindLongOption(params, QStringLiteral("linegap"));
    if (!meters.found) {
        if (gap.found)
            out.error = QStringLiteral("Option /linegap: only with /meters.");
        return out;
    }
    QString error;
    const auto units = ParseMeterList(meters.value, settings.RtuMode, &error);
    if (!units) {
        out.error = error;
        return out;
    }
    LineOptions options;
    options.units = *units;
    // Without /linegap the pause is DefaultRtuLineGapMs on RTU and 0 on TCP.
    options.gapMs = settings.RtuMode ? DefaultRtuLineGapMs : 0;
    if (gap.found) {
        const std::optional<qint64> ms = ParseOptionNumber(gap.value);
        // A number ParseOptionNumber cannot read, a negative one and one above MaxLineGapMs all
        // get the same message: "/linegap 2000" fails, while "/linegap 0" sets no extra pause.
        if (!ms || *ms < 0 || *ms > MaxLineGapMs) {
            out.error = QStringLiteral("Option /linegap: \"%1\" is not a pause of 0..%2 ms.")
                            .arg(gap.value)
                            .arg(MaxLineGapMs);
            return out;
        }
        options.gapMs = int(*ms);
    }
    out.options = options;
    return out;
}

ScanOptionsResult ReadScanOptions(const QStringList& params, const Settings& settings)
{
    ScanOptionsResult out;
    const LongOptionMatch scan = FindLongOption(params, QStringLiteral("scan"));
    if (!scan.found)
        return out;
    out.wanted = true;
    // Only the presence of /meters matters here, and its value is not parsed.
    if (FindLongOption(params, QStringLiteral("meters")).found) {
        out.error = QStringLiteral("Option /scan: not together with /meters (scan first, then log the meters found).");
        return out;
    }
    // A bare /scan probes 1..DefaultScanLastUnit on both link kinds. A given list goes through the
    // same checks as /meters, with errors naming /scan.
    if (scan.value.isEmpty()) {
        for (int u = 1; u <= DefaultScanLastUnit; ++u)
            out.units.append(quint8(u));
        return out;
    }
    QString error;
    const auto units = ParseMeterList(scan.value, settings.RtuMode, &error, QStringLiteral("scan"));
    if (!units)
        out.error = error;
    else
        out.units = *units;
    return out;
}

QString LineName(const Settings& settings)
{
    // On RTU the name comes from the file name of the port's system path.
    if (settings.RtuMode)
        return NodeName(QFileInfo(SerialLink::systemPortPath(settings.SerialPort)).fileName());
    QString host = settings.IpAddress;
    // The port joins the name only when its text is not "502", so two gateways on one host at
    // different ports get different line names.
    if (settings.TcpPort != QLatin1String("502"))
        host += QLatin1Char('_') + settings.TcpPort;
    return NodeName(host);
}

QString MeterShortName(quint8 unit)
{
    return QStringLiteral("DEV_") + QString::number(unit);
}

QString MeterId(const QString& lineName, quint8 unit)
{
    return NodeName(lineName) + QLatin1Char('-') + MeterShortName(unit);
}

} // namespace kvtx
