#pragma once

#include <QDate>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kvtx::history {

// Tariff zones: which zone (HT, NT, Day, Night ...) is in force at a local date and time.
// Read from a small line-based text file (see the README, "Tariff file"): a default zone,
// windows of day types x months x hh:mm in 15-minute steps, a holiday list that is a day type
// of its own, and the reactive limit k. The last window that matches wins; where none
// matches, the default zone is in force.
struct TariffWindow
{
    // Day types: bit 0 Monday ... bit 6 Sunday, bit 7 holiday. A holiday is only a holiday:
    // a window for Mon-Fri does not match a holiday falling on a Wednesday.
    quint8 days = 0;
    quint16 months = 0;  // bit 0 January ... bit 11 December
    int fromMinute = 0;  // of the local day, 0..1425, a multiple of 15
    int toMinute = 0;    // 15..1440; a window with to <= from runs over midnight
    QString zone;
    int line = 0;        // where it was written
};

struct TariffTable
{
    QString defaultZone = QStringLiteral("all");
    std::vector<TariffWindow> windows;
    QSet<qint64> holidays;      // Julian days
    double reactiveLimit = 0.484; // k: reactive energy above k * active energy is excess

    // Every zone named, the default first, then in the order of first mention.
    [[nodiscard]] QStringList zones() const;
    // The index into zones() of the zone in force at a local date and minute of the day.
    [[nodiscard]] int zoneAt(const QDate& localDay, int minuteOfDay) const;
};

// Reads a tariff file; nullopt with `error` naming the file, the line and what is wrong
// ("ht-nt.ini line 7: ...").
[[nodiscard]] std::optional<TariffTable> readTariffFile(const QString& path, QString* error);
// The same from text; `name` stands for the file in messages.
[[nodiscard]] std::optional<TariffTable> parseTariffs(const QByteArray& text, const QString& name, QString* error);

} // namespace kvtx::history
