#include "history/csvexport.h"

#include <QDate>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kvtx::history {

namespace {

char* putTwo(char* p, int v)
{
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
    return p;
}

char* putValue(char* p, double v, bool counter)
{
    if (!std::isfinite(v))
        return p; // missing: an empty cell
    if (counter && std::fabs(v) < 9.0e15 && v == std::floor(v))
        return std::to_chars(p, p + 24, qint64(v)).ptr;
    char* e = std::to_chars(p, p + 400, v, std::chars_format::fixed, 2).ptr;
    if (e - p == 5 && std::memcmp(p, "-0.00", 5) == 0) { // no sign on a value that rounds to zero
        std::memmove(p, p + 1, 4);
        --e;
    }
    return e;
}

} // namespace

QByteArray csvHeader()
{
    QByteArray h = "time,meter,device";
    for (int c = 0; c < ColumnCount; ++c) {
        h += ',';
        h += columnInfo(c).name;
    }
    return h;
}

bool writeCsv(const SampleColumns& rows, const std::vector<MeterKey>& meters, QIODevice& out, QString* error,
              const std::atomic<bool>* stop)
{
    std::vector<QByteArray> meterText;
    for (const MeterKey& m : meters) {
        QByteArray t = m.folder.toUtf8();
        t.replace(',', '_').replace('"', '_');
        meterText.push_back(t);
    }
    const bool haveMeters = rows.meters.size() == rows.size();
    QByteArray buf = csvHeader() + '\n';
    buf.reserve(1 << 20);
    qint64 cachedDay = std::numeric_limits<qint64>::min();
    char dateText[16] = {};
    auto flush = [&] {
        if (stop && stop->load()) {
            if (error)
                *error = QStringLiteral("stopped");
            return false;
        }
        if (out.write(buf) != buf.size()) {
            if (error)
                *error = out.errorString();
            return false;
        }
        buf.clear();
        return true;
    };
    char line[512 + ColumnCount * 400];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WallMs t = rows.times[i];
        const qint64 jd = julianDayOf(t);
        if (jd != cachedDay) {
            const QDate d = QDate::fromJulianDay(jd);
            std::snprintf(dateText, sizeof dateText, "%04d-%02d-%02dT", d.year(), d.month(), d.day());
            cachedDay = jd;
        }
        const int s = msOfDayOf(t) / 1000;
        char* p = line;
        std::memcpy(p, dateText, 11);
        p += 11;
        p = putTwo(p, s / 3600);
        *p++ = ':';
        p = putTwo(p, s / 60 % 60);
        *p++ = ':';
        p = putTwo(p, s % 60);
        *p++ = ',';
        const std::size_t m = haveMeters ? rows.meters[i] : 0;
        if (m < meterText.size()) {
            // Folder names are short; a long one is cut rather than overrun the line.
            const qsizetype len = std::min<qsizetype>(meterText[m].size(), 256);
            std::memcpy(p, meterText[m].constData(), std::size_t(len));
            p += len;
        }
        *p++ = ',';
        p = std::to_chars(p, p + 12, rows.devices[i]).ptr;
        for (int c = 0; c < ColumnCount; ++c) {
            *p++ = ',';
            const bool counter = c == int(Column::DI1) || c == int(Column::DI2);
            p = putValue(p, rows.values[std::size_t(c)][i], counter);
        }
        *p++ = '\n';
        buf.append(line, p - line);
        if (buf.size() > (1 << 20) && !flush())
            return false;
    }
    return flush();
}

} // namespace kvtx::history
