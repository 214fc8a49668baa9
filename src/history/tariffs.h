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
//
// Matching is always by the day and the minute looked up: a window matches a local day whose
// day type and month it names, at the minutes from <= m < to; a window over midnight
// (to <= from, e.g. 22:00-06:00) at the minutes m >= from or m < to of that same day. So
// "Mon-Fri 22:00-06:00" covers Monday 00:00-06:00 and Friday 22:00-24:00, not Saturday
// 00:00-06:00. Times are local clock times: a window moves with daylight saving.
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
    QString text{};      // days, months and times as written ("Mon-Fri Jan-Dec 06:00-22:00")
};

// A plain value: built once by parseTariffs(), then only read; a const table may be read by
// several threads at once.
struct TariffTable
{
    QString source; // the file's name; empty for the built-in single zone
    QString defaultZone = QStringLiteral("all");
    std::vector<TariffWindow> windows;
    QSet<qint64> holidays;      // Julian days
    double reactiveLimit = 0.484; // k: reactive energy above k * active energy is excess

    // Every zone named, the default first, then in the order of first mention. Zone names
    // match without case ("HT" and "ht" are one zone, spelt as first named); a file that spells
    // one zone two ways is refused by parseTariffs().
    [[nodiscard]] QStringList zones() const;
    // Per zone of zones(): the zone and when it is in force, for the reader of a report:
    // "HT: Mon-Fri Jan-Dec 06:00-22:00", "NT: at all other times" (the default zone).
    [[nodiscard]] QStringList zoneHours() const;
    // The index into zones() of the zone in force at a local date and minute of the day (the
    // 15-minute slot holding it); the default (0) for an invalid day or a minute outside 0..1439.
    [[nodiscard]] int zoneAt(const QDate& localDay, int minuteOfDay) const;

    // Builds the lookup table of zoneAt() from defaultZone and windows; parseTariffs() calls
    // it. Call it again after changing either by hand (holidays are looked up as they are).
    // Without it zoneAt() goes through the windows one by one.
    void index();

    static constexpr int DayTypes = 8, Months = 12, Slots = 96;
    // Per day type (0 Monday .. 6 Sunday, 7 holiday), month and 15-minute slot: the zone index.
    std::vector<quint16> table;
};

// Reads a tariff file (its `source` is the file's name); nullopt with `error` naming the file (as `path`
// names it), the line and what is wrong ("ht-nt.ini line 7: ..."), or why it cannot be read ("cannot read
// ht-nt.ini:
// ..."). The file must be UTF-8 text of at most 1 MiB.
[[nodiscard]] std::optional<TariffTable> readTariffFile(const QString& path, QString* error);
// The same from text; `name` stands for the file in messages.
[[nodiscard]] std::optional<TariffTable> parseTariffs(const QByteArray& text, const QString& name, QString* error);

} // namespace kvtx::history
