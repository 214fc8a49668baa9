// Writing a full table of 3602 rows to a new day file through the measurement writer (the
// hand-over, the writer thread, formatting, one write, close) against writing the same bytes
// with one plain open/write/close. Runs alternate; medians.
//
//   kvtx-bench-writer [--runs N] [--dir PATH]
//   kvtx-bench-writer --formatters-only 1     one table through each formatter (for callgrind)
//
// The files go to a temporary folder (or PATH) and are removed between runs.

#include "benchstats.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "recording/measurementfile.h"
#include "recording/measurementwriter.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace kvtx;
using namespace kvtx::bench;

namespace {

constexpr int TableRows = 3602;

// A day of samples ten seconds apart with values that drift like a real meter's.
std::vector<SampleRecord> makeRows(const QDateTime& start)
{
    std::vector<SampleRecord> rows(TableRows);
    const double t0 = toSampleTime(start);
    for (int i = 0; i < TableRows; ++i) {
        SampleRecord& r = rows[size_t(i)];
        const double phase = i * 0.01;
        r.SampleTime = t0 + i * 10.0 / 86400.0;
        r.SampleDeviceId = 1;
        for (int v = 0; v < MeasuredCount; ++v)
            r.Values[size_t(v)] = 100.0 * (v + 1) + 37.123 * std::sin(phase + v);
        r.Values[V01] = 230.0 + 1.7 * std::sin(phase);
        r.Values[P0T] = 3219.1 + 1500.0 * std::sin(phase * 0.7);
        r.Values[IAE] = 1234500.0 + i * 8.9;
        r.Values[PFT] = 0.9 + 0.05 * std::sin(phase);
        r.DI1 = 12345 + i;
        r.DI2 = 678 + i / 5;
        if (i % 97 == 0) { // now and then values whose rounding is a close call, and an export
            r.Values[I0N] = 0.125;
            r.Values[PFT] = -0.004;
            r.Values[Q0T] = -0.005;
            r.Values[EAE] = 2.675;
            r.Values[ERE] = 1.0e12 + 0.125;
        }
    }
    return rows;
}

qint64 plainWrite(const QByteArray& path, const QByteArray& bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    const ssize_t n = ::write(fd, bytes.constData(), size_t(bytes.size()));
    ::close(fd);
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 30;
    QString dirOption;
    bool formattersOnly = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--dir") == 0)
            dirOption = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--formatters-only") == 0)
            formattersOnly = std::atoi(argv[i + 1]) != 0;
    }
    if (formattersOnly) {
        // One table through each of the formatter's two ways and nothing else, for counting
        // instructions under callgrind (inclusive cost of each appendRows = one table): into a
        // QString, as the writer takes it now, and straight into UTF-8 bytes.
        const std::vector<SampleRecord> rows = makeRows(QDateTime(QDate(2024, 12, 14), QTime(0, 0, 10)));
        QString text;
        MeasurementFormat(QLocale::system()).appendRows(text, rows, 1);
        QByteArray fast;
        MeasurementFormat(QLocale::system()).appendRows(fast, rows, 1);
        return text.toUtf8() == fast ? 0 : 1;
    }
    QTemporaryDir tmp(dirOption.isEmpty() ? QDir::tempPath() + QStringLiteral("/kvtx-bench-XXXXXX")
                                          : dirOption + QStringLiteral("/kvtx-bench-XXXXXX"));
    if (!tmp.isValid()) {
        std::fprintf(stderr, "kvtx-bench-writer: no temporary folder\n");
        return 1;
    }
    const QString folder = tmp.path() + QStringLiteral("/KVT3/127.0.0.1/");
    QDir().mkpath(folder);

    Settings settings;
    DeviceImage image;
    image.setDataFolder(folder);
    image.setUnitIdent(0, QStringLiteral("KVT3 A"));
    image.setUnitIdent(1, QStringLiteral("QM4.0100"));
    image.setUnitIdent(2, QStringLiteral("QM1.0200"));
    image.setUnitIdent(3, QStringLiteral("QM12.0300"));
    NotifyHub hub; // no window: PN_SAVE_STARTED goes nowhere
    const ManualClock clock(1000000, QDateTime(QDate(2024, 12, 14), QTime(13, 45, 7)));
    const std::vector<SampleRecord> rows = makeRows(QDateTime(QDate(2024, 12, 14), QTime(0, 0, 10)));

    QByteArray bytes; // the writer's file, for the plain write
    const QByteArray plainPath = QFile::encodeName(folder + QStringLiteral("plain.txt"));
    std::vector<double> writerUs, plainUs, formatUs, proposedUs, handoverUs, beyondFormatUs;
    std::vector<SampleRecord> snapshot;
    snapshot.reserve(rows.size());
    for (int i = 0; i < runs + 2; ++i) {
        // The writer: a new writer names a new file (its day is 0), as the first save of a run.
        QString path;
        std::int64_t t0 = 0, th = 0, t1 = 0;
        {
            MeasurementWriter writer(settings, image, hub, clock);
            t0 = nowNs();
            writer.StartWriter(rows, TableRows - 1);
            th = nowNs();
            const bool finished = writer.waitForWriter(60000);
            t1 = nowNs();
            path = writer.measurementFilePath();
            if (!finished) {
                std::fprintf(stderr, "kvtx-bench-writer: the writer did not finish\n");
                return 1;
            }
        }
        QFile file(path);
        if (bytes.isEmpty()) {
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "kvtx-bench-writer: no file written at %s\n", qPrintable(path));
                return 1;
            }
            bytes = file.readAll();
            file.close();
        }
        if (QFileInfo(path).size() != bytes.size()) {
            std::fprintf(stderr, "kvtx-bench-writer: file size differs between runs\n");
            return 1;
        }
        QFile::remove(path);

        // The same bytes, one plain write.
        const std::int64_t p0 = nowNs();
        const qint64 written = plainWrite(plainPath, bytes);
        const std::int64_t p1 = nowNs();
        ::unlink(plainPath.constData());
        if (written != bytes.size()) {
            std::fprintf(stderr, "kvtx-bench-writer: plain write failed\n");
            return 1;
        }

        // Where the writer's time goes: the text of the rows alone (no file, no thread).
        const std::int64_t f0 = nowNs();
        QString text;
        text.reserve(qsizetype(rows.size()) * 240 + 512);
        text += MeasurementFormat::headerLines(image.unitIdents());
        MeasurementFormat(QLocale::system()).appendRows(text, rows, 1);
        const QByteArray utf8 = text.toUtf8();
        const std::int64_t f1 = nowNs();
        if (utf8.size() != bytes.size())
            std::fprintf(stderr, "kvtx-bench-writer: formatted text differs from the file (%lld, %lld bytes)\n",
                         static_cast<long long>(utf8.size()), static_cast<long long>(bytes.size()));

        // The text made straight into bytes (the formatter's UTF-8 way, which the writer could
        // take instead of a QString): the snapshot copy, the text, one plain write.
        const std::int64_t q0 = nowNs();
        snapshot.assign(rows.begin(), rows.end());
        QByteArray fast;
        fast.reserve(qsizetype(snapshot.size()) * 240 + 512);
        fast += MeasurementFormat::headerLines(image.unitIdents()).toUtf8();
        MeasurementFormat(QLocale::system()).appendRows(fast, snapshot, 1);
        const qint64 fastWritten = plainWrite(plainPath, fast);
        const std::int64_t q1 = nowNs();
        ::unlink(plainPath.constData());
        if (fast != bytes || fastWritten != fast.size()) {
            std::fprintf(stderr, "kvtx-bench-writer: the text made in bytes differs from the writer's file\n");
            return 1;
        }

        if (i < 2)
            continue; // warm-up
        proposedUs.push_back(double(q1 - q0) / 1e3);
        handoverUs.push_back(double(th - t0) / 1e3);
        beyondFormatUs.push_back(double((t1 - t0) - (f1 - f0)) / 1e3);
        writerUs.push_back(double(t1 - t0) / 1e3);
        plainUs.push_back(double(p1 - p0) / 1e3);
        formatUs.push_back(double(f1 - f0) / 1e3);
    }

    const double w = median(writerUs);
    const double p = median(plainUs);
    result("writer.bytes", double(bytes.size()), "bytes");
    result("writer.writer.median", w, "us");
    result("writer.writer.p99", p99(writerUs), "us");
    result("writer.plain.median", p, "us");
    result("writer.format_only.median", median(formatUs), "us");
    result("writer.beyond_format.median", median(beyondFormatUs), "us");
    result("writer.handover.median", median(handoverUs), "us");
    result("writer.writer_over_plain", w / p, "x");
    result("writer.proposed.median", median(proposedUs), "us");
    result("writer.proposed_over_plain", median(proposedUs) / p, "x");
    result("writer.runs", double(writerUs.size()), "runs");
    return 0;
}
