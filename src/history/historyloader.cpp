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

// Moves the rows a file holds itself into rows [begin, begin + its rows) of `shared`.
ParsedFile moveInto(ParsedFile&& p, SampleColumns& shared, std::size_t begin)
{
    const std::size_t n = p.rows.size();
    auto move = [&](auto& from, auto& to) { std::copy_n(from.begin(), n, to.begin() + std::ptrdiff_t(begin)); };
    move(p.rows.times, shared.times);
    move(p.rows.devices, shared.devices);
    move(p.rows.meters, shared.meters);
    for (std::size_t c = 0; c < p.rows.values.size(); ++c)
        move(p.rows.values[c], shared.values[c]);
    p.rows.clear();
    p.shared = &shared;
    p.sharedBegin = begin;
    p.sharedCount = n;
    p.sharedCapacity = n;
    return std::move(p);
}

// True when two files hold the same meters, times and values.
bool sameSamples(const ParsedFile& a, const ParsedFile& b)
{
    const SampleColumns& ca = a.columns();
    const SampleColumns& cb = b.columns();
    auto same = [&](const auto& x, const auto& y) {
        return std::memcmp(x.data() + a.firstRow(), y.data() + b.firstRow(), a.rowCount() * sizeof(x[0])) == 0;
    };
    if (a.rowCount() != b.rowCount() || a.meters != b.meters || !same(ca.times, cb.times) ||
        !same(ca.meters, cb.meters))
        return false;
    for (std::size_t c = 0; c < ca.values.size(); ++c)
        if (!same(ca.values[c], cb.values[c]))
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
    reserveLarge(out, v.size());
    for (std::size_t i : order)
        out.push_back(v[i]);
    v.swap(out);
}

} // namespace

QStringList expandInputs(const QStringList& paths, std::vector<LoadIssue>& issues, QStringList* emptyFolders)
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
        if (found.isEmpty()) {
            issues.push_back({path, 0, QStringLiteral("no day files (yyyy-MM-dd_hh-mm-ss.txt) in this folder")});
            if (emptyFolders)
                *emptyFolders << path;
        }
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
    // Each worker takes the next index and touches only what that index names: a file's slot of
    // `surveys` and `parts` and the file's own rows of the shared columns, or one whole column.
    // The results are read after every worker has been joined. Running out of memory in a
    // worker is carried over to this thread (an exception leaving a thread would end the
    // program).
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
    // The files are read twice: once to count their rows, so that the columns of all of them
    // are made at once, then to parse each file straight into its place there. Parsing each
    // file into columns of its own and merging them after would fill twice the memory, and
    // filling fresh memory (its page faults) is most of what a load costs.
    std::vector<FileSurvey> surveys(parts.size());
    parallel(int(files.size()), [&](int i, int worker) {
        surveys[std::size_t(i)] = surveyDayFile(files[i], result.rowStride, scratch[std::size_t(worker)]);
    });
    if (cancelled()) {
        result.cancelled = true;
        return;
    }
    // Where each file goes: the files of a folder together, the folders in the order they
    // first come in the list, and within a folder in list (name, that is time) order, so that
    // the rows come out sorted by meter and time in the usual case.
    std::vector<std::size_t> placement;
    {
        QHash<QString, int> folderRank;
        std::vector<int> rank(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const QString folder = QFileInfo(files[int(i)]).absolutePath();
            auto it = folderRank.constFind(folder);
            if (it == folderRank.cend())
                it = folderRank.insert(folder, int(folderRank.size()));
            rank[i] = it.value();
        }
        placement.resize(parts.size());
        std::iota(placement.begin(), placement.end(), std::size_t(0));
        std::stable_sort(placement.begin(), placement.end(),
                         [&rank](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
    }
    std::vector<std::size_t> begin(parts.size(), 0);
    std::size_t room = 0;
    for (std::size_t i : placement) {
        begin[i] = room;
        room += surveys[i].whole ? surveys[i].whole->rows.size() : surveys[i].rowBound;
    }
    SampleColumns shared;
    constexpr int kOtherColumns = 4; // times, devices, meters, periods; then the values
    // Runs job(get) for every column on the workers, one column per job: get(columns) gives
    // that column of any set of columns.
    auto eachColumn = [&](const auto& job) {
        parallel(kOtherColumns + ColumnCount, [&](int c, int) {
            switch (c) {
            case 0: job([](SampleColumns& s) -> auto& { return s.times; }); break;
            case 1: job([](SampleColumns& s) -> auto& { return s.devices; }); break;
            case 2: job([](SampleColumns& s) -> auto& { return s.meters; }); break;
            case 3: job([](SampleColumns& s) -> auto& { return s.periodMs; }); break;
            default: {
                const std::size_t v = std::size_t(c - kOtherColumns);
                job([v](SampleColumns& s) -> auto& { return s.values[v]; });
            }
            }
        });
    };
    // Shared out this way, the first writes into the new memory happen on every core too.
    eachColumn([&](const auto& get) {
        auto& column = get(shared);
        reserveLarge(column, room);
        column.resize(room);
    });
    if (cancelled()) {
        result.cancelled = true;
        return;
    }
    parallel(int(files.size()), [&](int i, int worker) {
        FileSurvey& survey = surveys[std::size_t(i)];
        if (survey.whole)
            parts[std::size_t(i)] = moveInto(std::move(*survey.whole), shared, begin[std::size_t(i)]);
        else
            parts[std::size_t(i)] = readDayFileInto(files[i], survey, result.rowStride, shared, begin[std::size_t(i)],
                                                    scratch[std::size_t(worker)]);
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
        if (f.rowCount() == 0)
            continue;
        const WallMs* t = shared.times.data() + f.firstRow();
        QString key = QStringLiteral("%1 %2 %3").arg(f.rowCount()).arg(t[0]).arg(t[f.rowCount() - 1]);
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
        parts[drop].clearRows();
        parts[drop].meters.clear();
    }

    std::size_t total = 0;
    for (ParsedFile& p : parts) {
        result.bytes += QFileInfo(p.path).size();
        total += p.rowCount();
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
        quint16* meters = shared.meters.data() + p.firstRow();
        for (std::size_t r = 0; r < p.rowCount(); ++r)
            meters[r] = global[meters[r]];
    }
    // Rows the files did not fill (unreadable lines, copies) leave holes: close them, in the
    // order of placement.
    if (total < room) {
        eachColumn([&](const auto& get) {
            auto& column = get(shared);
            std::size_t to = 0;
            for (std::size_t i : placement) {
                const ParsedFile& p = parts[i];
                if (to != p.firstRow())
                    std::copy_n(column.begin() + std::ptrdiff_t(p.firstRow()), p.rowCount(),
                                column.begin() + std::ptrdiff_t(to));
                to += p.rowCount();
            }
            column.resize(to);
            if (column.capacity() - to > column.capacity() / 8)
                column.shrink_to_fit();
        });
        if (cancelled()) {
            result.cancelled = true;
            return;
        }
    }
    result.rows = std::move(shared);
    SampleColumns& rows = result.rows;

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
    QStringList emptyFolders;
    const QStringList files = expandInputs(paths, issues, &emptyFolders);
    LoadResult result = loadFiles(files, threads, options, control);
    result.issues.insert(result.issues.begin(), issues.begin(), issues.end());
    result.foldersWithoutDayFiles = emptyFolders;
    return result;
}

QString noDayFilesText(const LoadResult& result)
{
    if (result.files > 0 || result.foldersWithoutDayFiles.isEmpty())
        return QString();
    return QStringLiteral("No day files yet in ") + result.foldersWithoutDayFiles.join(QStringLiteral(", "));
}

} // namespace kvtx::history
