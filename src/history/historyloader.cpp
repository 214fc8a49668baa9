#include "history/historyloader.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <new>
#include <numeric>
#include <thread>

namespace kvtx::history {

namespace {

bool isSorted(const SampleColumns& rows)
{
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows.meters[i] < rows.meters[i - 1] ||
            (rows.meters[i] == rows.meters[i - 1] && rows.times[i] < rows.times[i - 1]))
            return false;
    return true;
}

// Moves column `src` of every file into `dst`, freeing each part once copied, so that the
// whole set is held about once, not twice, while it is merged.
template <typename T, typename Get>
void concatenate(std::vector<T>& dst, std::vector<ParsedFile>& parts, std::size_t total, Get get)
{
    dst.clear();
    reserveLarge(dst, total);
    for (ParsedFile& p : parts) {
        std::vector<T>& v = get(p.rows);
        dst.insert(dst.end(), v.begin(), v.end());
        std::vector<T>().swap(v);
    }
}

// True when two files hold the same meters, times and values.
bool sameSamples(const ParsedFile& a, const ParsedFile& b)
{
    auto same = [](const auto& x, const auto& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0;
    };
    if (a.meters != b.meters || !same(a.rows.times, b.rows.times) || !same(a.rows.meters, b.rows.meters))
        return false;
    for (std::size_t c = 0; c < a.rows.values.size(); ++c)
        if (!same(a.rows.values[c], b.rows.values[c]))
            return false;
    return true;
}

// Drops rows that repeat the row before (same meter, time and values: a copy of part of a
// file, as taken while the logger was writing it); returns how many.
qint64 dropRepeatedRows(SampleColumns& rows)
{
    std::vector<bool> keep;
    qint64 dropped = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows.meters[i] != rows.meters[i - 1] || rows.times[i] != rows.times[i - 1] ||
            rows.devices[i] != rows.devices[i - 1])
            continue;
        bool same = true;
        for (const auto& v : rows.values)
            same = same && std::memcmp(&v[i], &v[i - 1], sizeof(double)) == 0;
        if (!same)
            continue;
        if (keep.empty())
            keep.assign(rows.size(), true);
        keep[i] = false;
        ++dropped;
    }
    if (dropped > 0)
        rows.compact(keep);
    return dropped;
}

template <typename T>
void permute(std::vector<T>& v, const std::vector<std::size_t>& order)
{
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i : order)
        out.push_back(v[i]);
    v.swap(out);
}

} // namespace

QStringList expandInputs(const QStringList& paths, std::vector<LoadIssue>& issues)
{
    QStringList files;
    QSet<QString> seen;
    auto add = [&](const QString& path) {
        const QString key = QFileInfo(path).canonicalFilePath();
        if (seen.contains(key))
            return;
        seen.insert(key);
        files << path;
    };
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.exists()) {
            issues.push_back({path, 0, QStringLiteral("no such file or folder")});
            continue;
        }
        if (!info.isDir()) {
            add(path);
            continue;
        }
        QStringList found;
        QDirIterator it(path, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            if (isDayFileName(QFileInfo(f).fileName()))
                found << f;
        }
        if (found.isEmpty())
            issues.push_back({path, 0, QStringLiteral("no day files (yyyy-MM-dd_hh-mm-ss.txt) in this folder")});
        // Name order is time order within one folder; across meters' folders the merge sorts.
        std::sort(found.begin(), found.end(), [](const QString& a, const QString& b) {
            const QString fa = QFileInfo(a).fileName(), fb = QFileInfo(b).fileName();
            return fa != fb ? fa < fb : a < b;
        });
        for (const QString& f : found)
            add(f);
    }
    return files;
}

namespace {

QString megabytes(qint64 bytes)
{
    return QStringLiteral("%1 MB").arg((bytes + 500000) / 1000000);
}

void loadInto(LoadResult& result, const QStringList& files, int threads, const LoadOptions& options,
              LoadControl* control)
{
    result.files = int(files.size());
    auto cancelled = [control] { return control && control->cancel.load(); };
    if (control)
        control->filesTotal = int(files.size());

    // The estimate before reading: a load that would not fit is read coarser, or refused.
    qint64 textBytes = 0;
    for (const QString& f : files)
        textBytes += QFileInfo(f).size();
    result.estimatedBytes = textBytes / TextPerRow * MemoryPerRow;
    const qint64 limit = options.memoryLimit > 0 ? options.memoryLimit : availableMemory() / 4 * 3;
    if (limit > 0 && result.estimatedBytes > limit) {
        const qint64 stride = (result.estimatedBytes + limit - 1) / limit;
        const QString size = QStringLiteral("the files hold about %1 rows, about %2 once loaded, more than the %3 "
                                            "of memory available")
                                 .arg(textBytes / TextPerRow)
                                 .arg(megabytes(result.estimatedBytes), megabytes(limit));
        if (stride > MaxRowStride) {
            result.outOfMemory = true;
            result.issues.push_back({QString(), 0, size + QStringLiteral(": not loaded (open fewer days)")});
            return;
        }
        result.rowStride = int(stride);
        result.issues.push_back(
            {QString(), 0,
             size + QStringLiteral(": one row in %1 is read (the curves are coarser; the energy per day still "
                                   "counts every rise between the rows read)")
                        .arg(stride)});
    }

    std::vector<ParsedFile> parts(std::size_t(files.size()));
    int n = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
    n = std::min<int>(n, int(files.size()));
    // Each worker takes the next index and touches only what that index names (a slot of
    // `parts`, or one column of every part); the results are read after every worker has been
    // joined. Running out of memory in a worker is carried
    // over to this thread (an exception leaving a thread would end the program).
    auto parallel = [n, &cancelled](int count, const std::function<void(int, int)>& job) {
        std::atomic<int> next{0};
        std::atomic<bool> outOfMemory{false};
        auto work = [&](int worker) {
            for (int i = next.fetch_add(1); i < count && !cancelled() && !outOfMemory; i = next.fetch_add(1)) {
                try {
                    job(i, worker);
                } catch (const std::bad_alloc&) {
                    outOfMemory = true;
                }
            }
        };
        if (n <= 1) {
            work(0);
        } else {
            std::vector<std::thread> pool;
            for (int i = 0; i < n; ++i)
                pool.emplace_back(work, i);
            for (std::thread& t : pool)
                t.join();
        }
        if (outOfMemory)
            throw std::bad_alloc();
    };
    // One read buffer per reading thread, kept from file to file while this load runs.
    std::vector<QByteArray> scratch(std::size_t(std::max(n, 1)));
    parallel(int(files.size()), [&](int i, int worker) {
        parts[std::size_t(i)] = readDayFileRows(files[i], result.rowStride, &scratch[std::size_t(worker)]);
        if (control)
            ++control->filesRead;
    });
    if (cancelled()) {
        result.cancelled = true;
        return;
    }

    // The order of day and month, per folder: a PC writes all its files alike.
    std::vector<DateOrder> orders(parts.size(), options.fallbackOrder);
    QHash<QString, std::vector<std::size_t>> byFolder;
    QStringList folderOrder;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].pending.entries.empty())
            continue;
        // Files of a folder whose dates look alike were written by one PC.
        const QString key = QFileInfo(parts[i].path).absolutePath() + QLatin1Char('\n') + dateShape(parts[i]);
        if (!byFolder.contains(key))
            folderOrder << key;
        byFolder[key].push_back(i);
    }
    for (const QString& key : folderOrder) {
        const std::vector<std::size_t>& members = byFolder[key];
        const QString folder = key.section(QLatin1Char('\n'), 0, 0);
        FolderDateOrder fo;
        fo.folder = folder;
        if (options.dateOrder) {
            fo.choice = {*options.dateOrder, DateOrderBasis::Given};
        } else {
            std::vector<const ParsedFile*> group;
            for (std::size_t i : members)
                group.push_back(&parts[i]);
            fo.choice = chooseDateOrder(group, options.fallbackOrder);
        }
        for (std::size_t i : members) {
            orders[i] = fo.choice.order;
            fo.files << QFileInfo(parts[i].path).fileName();
        }
        if (fo.choice.basis == DateOrderBasis::Guess)
            result.issues.push_back(
                {folder, 0,
                 QStringLiteral("the order of day and month is a guess, %1: the dates read either way and the "
                                "file names do not settle it (View > Date Order or --date-order sets it); "
                                "files: %2")
                     .arg(dateOrderText(fo.choice.order), fo.files.join(QStringLiteral(", ")))});
        result.dateOrders.push_back(std::move(fo));
    }
    scratch.clear();
    parallel(int(parts.size()), [&](int i, int) { resolveDayFile(parts[std::size_t(i)], orders[std::size_t(i)]); });
    if (cancelled()) {
        result.cancelled = true;
        return;
    }

    // A copy of a file (same meter, same times, same values: a file copied beside itself or a
    // backup of the same folders) is read once and named.
    QHash<QString, std::vector<std::size_t>> alike;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        ParsedFile& f = parts[i];
        if (f.rows.empty())
            continue;
        QString key = QStringLiteral("%1 %2 %3").arg(f.rows.size()).arg(f.rows.times.front()).arg(f.rows.times.back());
        for (const MeterKey& m : f.meters)
            key += QLatin1Char('\n') + meterLabel(m);
        std::vector<std::size_t>& bucket = alike[key];
        const auto original = std::find_if(bucket.begin(), bucket.end(), [&](std::size_t j) {
            return sameSamples(parts[j], f);
        });
        if (original == bucket.end()) {
            bucket.push_back(i);
            continue;
        }
        // The file with the plain name ("2026-12-16_10-01-00.txt", not "... (copy).txt") is
        // the original; the other is named as its copy.
        std::size_t keep = *original, drop = i;
        if (QFileInfo(parts[drop].path).fileName().size() < QFileInfo(parts[keep].path).fileName().size()) {
            std::swap(keep, drop);
            *original = keep;
        }
        result.duplicateFiles += 1;
        parts[drop].addIssue(0, QStringLiteral("a copy of %1 (same meter, times and values): read once")
                                    .arg(parts[keep].path));
        parts[drop].rows.clear();
        parts[drop].meters.clear();
    }

    std::size_t total = 0;
    for (ParsedFile& p : parts) {
        result.bytes += QFileInfo(p.path).size();
        total += p.rows.size();
        result.unreadableRows += p.unreadableRows;
        result.foreignFiles += p.foreign ? 1 : 0;
        for (LoadIssue& i : p.issues)
            result.issues.push_back(std::move(i));
        if (!p.unitText.isEmpty() && !result.unitTexts.contains(p.unitText))
            result.unitTexts << p.unitText;
        // The file's meters into the common table.
        std::vector<quint16> global;
        for (const MeterKey& m : p.meters) {
            auto it = std::find(result.meters.begin(), result.meters.end(), m);
            if (it == result.meters.end()) {
                result.meters.push_back(m);
                it = result.meters.end() - 1;
            }
            global.push_back(quint16(it - result.meters.begin()));
        }
        for (quint16& m : p.rows.meters)
            m = global[m];
    }
    // Files by meter and first sample, so that days of one folder follow each other.
    std::stable_sort(parts.begin(), parts.end(), [](const ParsedFile& a, const ParsedFile& b) {
        if (a.rows.empty() || b.rows.empty())
            return !a.rows.empty() && b.rows.empty();
        if (a.rows.meters.front() != b.rows.meters.front())
            return a.rows.meters.front() < b.rows.meters.front();
        return a.rows.times.front() < b.rows.times.front();
    });
    SampleColumns& rows = result.rows;
    // One column per job: each job reads and frees only its own column of every part.
    constexpr int kOtherColumns = 4;
    parallel(kOtherColumns + ColumnCount, [&](int c, int) {
        switch (c) {
        case 0: concatenate(rows.times, parts, total, [](SampleColumns& s) -> auto& { return s.times; }); break;
        case 1: concatenate(rows.devices, parts, total, [](SampleColumns& s) -> auto& { return s.devices; }); break;
        case 2: concatenate(rows.meters, parts, total, [](SampleColumns& s) -> auto& { return s.meters; }); break;
        case 3: concatenate(rows.periodMs, parts, total, [](SampleColumns& s) -> auto& { return s.periodMs; }); break;
        default: {
            const std::size_t v = std::size_t(c - kOtherColumns);
            concatenate(rows.values[v], parts, total, [v](SampleColumns& s) -> auto& { return s.values[v]; });
        }
        }
    });
    if (cancelled()) {
        result.cancelled = true;
        return;
    }

    if (!isSorted(rows)) {
        // Overlapping files (a file with two meters, a file copied twice, a clock set back):
        // sort the rows.
        std::vector<std::size_t> order(rows.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
            if (rows.meters[a] != rows.meters[b])
                return rows.meters[a] < rows.meters[b];
            return rows.times[a] < rows.times[b];
        });
        permute(rows.times, order);
        permute(rows.devices, order);
        permute(rows.meters, order);
        permute(rows.periodMs, order);
        for (auto& v : rows.values)
            permute(v, order);
        result.repeatedRows = dropRepeatedRows(rows);
        if (result.repeatedRows > 0)
            result.issues.push_back({QString(), 0,
                                     QStringLiteral("%1 rows were in more than one file (same meter, time and values) "
                                                    "and are read once")
                                         .arg(result.repeatedRows)});
    }
}

} // namespace

qint64 availableMemory()
{
#ifdef Q_OS_LINUX
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
#endif
    return 0;
}

LoadResult loadFiles(const QStringList& files, int threads, const LoadOptions& options, LoadControl* control)
{
    LoadResult result;
    try {
        loadInto(result, files, threads, options, control);
    } catch (const std::bad_alloc&) {
        const int seen = result.files;
        result = LoadResult(); // gives back what was read
        result.files = seen;
        result.outOfMemory = true;
        result.issues.push_back(
            {QString(), 0, QStringLiteral("not enough memory to load these files: nothing loaded (open fewer days)")});
    }
    if (result.cancelled)
        result.rows = SampleColumns();
    return result;
}

LoadResult loadPaths(const QStringList& paths, int threads, const LoadOptions& options, LoadControl* control)
{
    std::vector<LoadIssue> issues;
    const QStringList files = expandInputs(paths, issues);
    LoadResult result = loadFiles(files, threads, options, control);
    result.issues.insert(result.issues.begin(), issues.begin(), issues.end());
    return result;
}

} // namespace kvtx::history
