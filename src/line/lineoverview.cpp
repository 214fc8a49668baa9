/*
 * Builds the texts of the Meters page from a line's health snapshot and its stations: one row per
 * meter and one summary text. MakeLineOverview takes a single snapshot, then walks meters and
 * stations together by index. It reads family, modules and measured values from each station's
 * device image, and counts and times from the health record. The helpers turn a state, an answer
 * age and the line's round figures into short texts and are usable on their own.
 */
#include "line/lineoverview.h"

#include "comm/deviceimage.h"
#include "display/formatsi.h"
#include "line/lineengine.h"
#include "line/linehealth.h"
#include "line/linestation.h"

#include <QDir>
#include <QLocale>

namespace kvtx {

const char* const LineOverview::Headers[ColumnCount] = {"Meter", "Family, modules", "State", "Power",
                                                        "Imported", "Last answer", "Rows", "Errors"};

QString MeterStateName(const MeterHealth& meter)
{
    if (meter.state == MeterLineState::Offline) {
        // The first probe follows the first pause; a longer pause means probes went unanswered.
        const LineTiming timing;
        return meter.probeIntervalMs > timing.firstProbeMs ? QStringLiteral("probing") : QStringLiteral("offline");
    }
    return QString::fromLatin1(MeterLineStateName(meter.state));
}

QString AnswerAgeText(const QDateTime& lastGood, const QDateTime& now)
{
    if (!lastGood.isValid())
        return {};
    // A last answer later than now counts as 0 s.
    const qint64 ms = std::max<qint64>(0, lastGood.msecsTo(now));
    // Worked steps: 4321 ms gives "4.3 s" with the locale's decimal sign, 45000 ms gives "45 s",
    // 300000 ms gives "5 min" and 9000000 ms gives "2 h". Every division truncates.
    if (ms < 10000)
        return QLocale().toString(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
    if (ms < 120000)
        return QString::number(ms / 1000) + QStringLiteral(" s");
    if (ms < 7200000)
        return QString::number(ms / 60000) + QStringLiteral(" min");
    return QString::number(ms / 3600000) + QStringLiteral(" h");
}

QString LineSummaryText(const LineHealthSnapshot& health)
{
    // lastCycleMs stays -1 until the first round is recorded, and is then shown as "round -".
    const QString round = health.lastCycleMs < 0
                              ? QStringLiteral("round -")
                              : QStringLiteral("round %1 ms (max %2 ms)").arg(health.lastCycleMs).arg(health.maxCycleMs);
    return QStringLiteral("%1: %2/%3 online   %4   overruns %5   reopens %6")
        .arg(health.lineName)
        .arg(health.online())
        .arg(health.meters.size())
        .arg(round)
        .arg(health.overruns)
        .arg(health.reopens);
}

namespace {

// The family as the data folder names it (".../KVT3/<id>/"); empty before identification.
QString familyOf(const DeviceImage& image)
{
    // cleanPath drops a trailing slash and ".." parts first, so the family is the next-to-last
    // folder of the data folder.
    const QStringList parts = QDir::cleanPath(image.dataFolder()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString family = parts.size() >= 2 ? parts[parts.size() - 2] : QString();
    // KVTx is the folder a station uses before identification, so it yields an empty family, like
    // any name not starting with KVT.
    return family.startsWith(QLatin1String("KVT")) && family != QLatin1String("KVTx") ? family : QString();
}

QString modulesOf(const DeviceImage& image)
{
    const std::array<QString, 5> idents = image.unitIdents();
    QStringList modules;
    // Index 0 is skipped: only the later idents name modules, and blank ones are left out.
    for (std::size_t i = 1; i < idents.size(); ++i) {
        const QString text = idents[i].trimmed();
        if (!text.isEmpty())
            modules << text;
    }
    return modules.join(QStringLiteral(", "));
}

} // namespace

LineOverview MakeLineOverview(const LineRuntime& line, const QDateTime& now)
{
    LineOverview out;
    const LineHealthSnapshot health = line.healthSnapshot();
    const QLocale locale;
    // Snapshot meters and stations share an index, and the loop stops at the shorter of the two.
    for (qsizetype i = 0; i < health.meters.size() && i < qsizetype(line.stations().size()); ++i) {
        const MeterHealth& m = health.meters[i];
        LineStation& station = *line.stations()[std::size_t(i)];
        QStringList row;
        row.reserve(LineOverview::ColumnCount);
        row << m.id;
        QString family = familyOf(station.image());
        const QString modules = modulesOf(station.image());
        if (!family.isEmpty() && !modules.isEmpty())
            family += QStringLiteral(": ") + modules;
        row << family;
        QString state = MeterStateName(m);
        if (m.since.isValid())
            state += QStringLiteral(" since ") + locale.toString(m.since.toLocalTime().time(), QStringLiteral("hh:mm:ss"));
        row << state;
        // A meter that never answered has no values: missing, not zero.
        if (m.lastGood.isValid()) {
            // Power and energy come from the station's image as it is now, not from the snapshot.
            row << FormatSI(station.image().measured(P0T), QStringLiteral("%.2f"), locale) + QStringLiteral("W");
            row << FormatSI(station.image().measured(IAE), QStringLiteral("%.2f"), locale) + QStringLiteral("Wh");
        } else {
            row << QString() << QString();
        }
        row << AnswerAgeText(m.lastGood, now);
        row << QString::number(station.rowsTaken());
        // For example, 10 cycles with 8 good, 1 failed identification and 3 unanswered probes give
        // 6.
        row << QString::number((m.cycles - m.goodCycles) + m.failedIdentifications + m.failedProbes);
        out.rows.append(row);
    }
    out.lineText = LineSummaryText(health);
    return out;
}

} // namespace kvtx
