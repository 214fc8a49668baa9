// The writer: which file a save goes to, what reaches it, and that no row is lost when the file
// cannot be opened or written.

#include "recordingrig.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace kvtx;
using namespace kvtx::test;

namespace {

const QByteArray kHeader = "# Unit and modules\tKVT3 QM01   ";
const QByteArray kColumns =
    "# date time\tDevice\tV01\tV02\tV02\tV03\tV12\tV23\tV31\tVAN\tVAL\tI01\tI02\tI03\tI0N"
    "\tIAV\tPFT\tFRQ\tP0T\tQ0T\tS0T\tIAE\tEAE\tIRE\tERE\tAEN\tDI1\tDI2";

int headerCount(const QList<QByteArray>& lines)
{
    int n = 0;
    for (const QByteArray& l : lines)
        n += l.startsWith('#') ? 1 : 0;
    return n;
}

#ifdef Q_OS_UNIX
// Sends this process's standard error to a file for a while.
class StderrCapture
{
public:
    StderrCapture()
    {
        if (!m_file.open())
            return;
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    QByteArray take()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

// Lowers the file-size limit of this process, so a write stops part way (EFBIG).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = bytes;
        m_ok = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    [[nodiscard]] bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};
#endif

} // namespace

class TestMeasurementWriter : public QObject
{
    Q_OBJECT

private slots:
    void firstSaveCreatesSecondAppends();
    void fileOfTheDay_data();
    void fileOfTheDay();
    void rowsAsWritten();
    void openFailureKeepsRows_data();
    void openFailureKeepsRows();
    void errorWithoutWindowGoesToStderr_data();
    void errorWithoutWindowGoesToStderr();
    void writeFailureKeepsRows_data();
    void writeFailureKeepsRows();
    void keptRowsAreCapped();
    void exitWaitsForWriter();
};

void TestMeasurementWriter::firstSaveCreatesSecondAppends()
{
    RecordingRig rig;
    rig.append(3);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    const QString path = rig.filePath();
    QCOMPARE(path, rig.tmp.path() + "/KVT3_7/2024-01-31_14-25-03.txt");
    QVERIFY(rig.waitWriter());
    QCOMPARE(RecordingRig::linesOf(path).mid(0, 2), (QList<QByteArray>{kHeader, kColumns}));

    rig.append(4, 4);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QCOMPARE(rig.filePath(), path);
    QVERIFY(rig.waitWriter());
    const QList<QByteArray> lines = RecordingRig::linesOf(path);
    QCOMPARE(headerCount(lines), 2);
    QCOMPARE(RecordingRig::numbersOf(path), range(1, 7));
    QCOMPARE(lines.last(),
             "31 Jan 2024 14:25:03\t7\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00"
             "\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7.00\t7\t-7");
    QVERIFY(rig.messages.isEmpty());
    QTRY_COMPARE(rig.spy.params(PN_SAVE_STARTED), (QList<qint32>{2, 3}));
}

void TestMeasurementWriter::fileOfTheDay_data()
{
    QTest::addColumn<QDateTime>("secondSave");
    QTest::addColumn<bool>("changeFolder");
    QTest::addColumn<QString>("expectedName"); // empty: the first save's file

    QTest::newRow("later the same day")
        << QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59)) << false << QString();
    QTest::newRow("after midnight") << QDateTime(QDate(2024, 2, 1), QTime(0, 10, 0)) << false
                                    << "2024-02-01_00-10-00.txt";
    QTest::newRow("same day of the next month")
        << QDateTime(QDate(2024, 3, 31), QTime(8, 0)) << false << QString();
    QTest::newRow("another meter the same day: its own file in its own folder")
        << QDateTime(QDate(2024, 1, 31), QTime(15, 0)) << true << "2024-01-31_15-00-00.txt";
}

void TestMeasurementWriter::fileOfTheDay()
{
    QFETCH(QDateTime, secondSave);
    QFETCH(bool, changeFolder);
    QFETCH(QString, expectedName);

    RecordingRig rig;
    rig.append(3);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.waitWriter());
    const QString first = rig.filePath();

    rig.clock.setNow(secondSave);
    const QString secondFolder = rig.tmp.path() + (changeFolder ? "/KVT1_9/" : "/KVT3_7/");
    if (changeFolder) {
        rig.image.setDataFolder(secondFolder);
        rig.image.setUnitIdent(0, QStringLiteral("KVT1"));
        rig.image.setUnitIdent(1, QStringLiteral("Internal"));
    }
    rig.append(3, 4);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.waitWriter());

    if (expectedName.isEmpty()) {
        QCOMPARE(rig.filePath(), first);
        QCOMPARE(RecordingRig::numbersOf(first), range(1, 6));
        QCOMPARE(headerCount(RecordingRig::linesOf(first)), 2);
    } else {
        QCOMPARE(rig.filePath(), secondFolder + expectedName);
        QCOMPARE(RecordingRig::numbersOf(first), range(1, 3));
        QCOMPARE(headerCount(RecordingRig::linesOf(first)), 2);
        QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(4, 3));
        const QByteArray header = changeFolder ? "# Unit and modules\tKVT1 Internal   " : kHeader;
        QCOMPARE(RecordingRig::linesOf(rig.filePath()).mid(0, 2), (QList<QByteArray>{header, kColumns}));
    }

    // Back to the first meter the same day: a new file again, not the one of the morning.
    if (changeFolder) {
        rig.clock.setNow(secondSave.addSecs(60));
        rig.image.setDataFolder(rig.tmp.path() + "/KVT3_7/");
        rig.append(3, 7);
        QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
        QVERIFY(rig.waitWriter());
        QCOMPARE(rig.filePath(), rig.tmp.path() + "/KVT3_7/2024-01-31_15-01-00.txt");
        QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(7, 3));
        QCOMPARE(RecordingRig::numbersOf(first), range(1, 3));
    }
}

void TestMeasurementWriter::rowsAsWritten()
{
    RecordingRig rig;
    rig.image.setUnitIdent(0, QStringLiteral("KVT1"));
    rig.image.setUnitIdent(1, QStringLiteral("Internal"));
    rig.recorder->writer().setLocale(QLocale(QStringLiteral("de_DE")));

    rig.recorder->AppendSample(rig.sample(1));
    SampleRecord never = rig.sample(2);
    never.SampleTime = 0.0;
    rig.recorder->AppendSample(never);
    rig.clock.setNow(QDateTime(QDate(2024, 2, 1), QTime(0, 0, 0, 300)));
    SampleRecord midnight = rig.sample(3);
    midnight.Values[V01] = -3.456;
    rig.recorder->AppendSample(midnight);

    rig.settings.setDeviceId(9); // the file shows DeviceId at hand-over, not the sample's
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.waitWriter());
    const QByteArray expected =
        "# Unit and modules\tKVT1 Internal   \r\n" + kColumns +
        "\r\n"
        "31.01.2024 14:25:03\t9\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00"
        "\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1,00\t1\t-1\r\n"
        "01.02.2024\t9\t-3,46\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00"
        "\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3,00\t3\t-3\r\n";
    QCOMPARE(RecordingRig::bytesOf(rig.filePath()), expected);
}

void TestMeasurementWriter::openFailureKeepsRows_data()
{
    QTest::addColumn<bool>("fileIsFolder");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("code");
    // Permissions do not stop root, so the faults are a folder below a regular file (ENOTDIR)
    // and a measurement file that is a folder (EISDIR).
    QTest::newRow("folder cannot be made") << false << "ReWrite" << 20;
    QTest::newRow("file cannot be opened") << true << "APPEND" << 21;
}

void TestMeasurementWriter::openFailureKeepsRows()
{
    QFETCH(bool, fileIsFolder);
    QFETCH(QString, operation);
    QFETCH(int, code);

    RecordingRig rig;
    const QString blocker = rig.tmp.path() + "/blocker";
    if (fileIsFolder) {
        QVERIFY(QDir().mkpath(rig.tmp.path() + "/a-folder"));
        rig.recorder->writer().setOpenHook([&rig](const QString&) { return rig.tmp.path() + "/a-folder"; });
    } else {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        rig.image.setDataFolder(blocker + "/data/");
    }
    // While the message is up, the writer still counts as running.
    QList<bool> busyDuringMessage;
    QList<qint32> saveDuringMessage;
    rig.recorder->setMessageSink([&](const QString& text) {
        rig.messages << text;
        busyDuringMessage << rig.recorder->IsWriterBusy();
        saveDuringMessage << rig.recorder->SaveMeasurements();
    });

    rig.append(3, 1);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    rig.append(3, 4);
    QVERIFY(rig.waitWriter());
    QCOMPARE(rig.messages, QStringList{"Error in file operation " + operation + ": " + QString::number(code) +
                                       "\n" + rig.filePath()});
    QCOMPARE(busyDuringMessage, QList<bool>{true});
    QCOMPARE(saveDuringMessage, QList<qint32>{SaveBusy});
    QTRY_COMPARE(rig.spy.params(PN_SAVE_CONFLICT), QList<qint32>{1});
    QCOMPARE(rig.recorder->writer().keptRowCount(), 3);
    QVERIFY(!QFileInfo::exists(rig.filePath()));

    // Writable again: the kept rows come first, each with the DeviceId of its own hand-over.
    if (fileIsFolder)
        rig.recorder->writer().setOpenHook({});
    else
        QVERIFY(QFile::remove(blocker));
    rig.settings.setDeviceId(8);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.waitWriter());
    QCOMPARE(rig.messages.size(), 1);
    QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(1, 6));
    const QList<QByteArray> lines = RecordingRig::linesOf(rig.filePath());
    QCOMPARE(lines.mid(0, 2), (QList<QByteArray>{kHeader, kColumns}));
    QCOMPARE(lines[2].split('\t')[1], "7");
    QCOMPARE(lines[7].split('\t')[1], "8");
    QCOMPARE(rig.recorder->writer().keptRowCount(), 0);
}

void TestMeasurementWriter::errorWithoutWindowGoesToStderr_data()
{
    QTest::addColumn<bool>("messageSink");
    QTest::addColumn<bool>("window");
    QTest::newRow("no message sink") << false << true;
    QTest::newRow("window gone") << true << false;
}

void TestMeasurementWriter::errorWithoutWindowGoesToStderr()
{
#ifndef Q_OS_UNIX
    QSKIP("captures standard error through its file descriptor");
#else
    QFETCH(bool, messageSink);
    QFETCH(bool, window);

    RecordingRig rig;
    QFile f(rig.tmp.path() + "/blocker");
    QVERIFY(f.open(QIODevice::WriteOnly));
    rig.image.setDataFolder(rig.tmp.path() + "/blocker/data/");
    if (!messageSink)
        rig.recorder->setMessageSink({});
    if (!window)
        rig.hub.setTarget(nullptr);

    rig.append(3);
    StderrCapture capture;
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.waitWriter());
    const QByteArray err = capture.take();
    QVERIFY(rig.messages.isEmpty());
    QVERIFY2(err.contains("Error in file operation ReWrite: 20\n" + rig.filePath().toLocal8Bit()),
             err.constData());
    QCOMPARE(rig.recorder->writer().keptRowCount(), 3);
#endif
}

void TestMeasurementWriter::writeFailureKeepsRows_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<int>("code");
    QTest::newRow("disk full") << "/dev/full" << true << 28;
    QTest::newRow("stops part way, existing file") << "size limit" << true << 27;
    QTest::newRow("stops part way, new file") << "size limit" << false << 27;
}

void TestMeasurementWriter::writeFailureKeepsRows()
{
#ifndef Q_OS_UNIX
    QSKIP("needs /dev/full and RLIMIT_FSIZE");
#else
    QFETCH(QString, fault);
    QFETCH(bool, fileExists);
    QFETCH(int, code);
    if (fault == "/dev/full" && !QFileInfo("/dev/full").isWritable())
        QSKIP("no writable /dev/full");

    RecordingRig rig;
    if (fileExists) {
        rig.append(3, 1);
        QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
        QVERIFY(rig.waitWriter());
    }
    const QByteArray before = fileExists ? RecordingRig::bytesOf(rig.filePath()) : QByteArray();

    rig.append(50, 11);
    {
        std::unique_ptr<FileSizeLimit> limit;
        if (fault == "/dev/full") {
            rig.recorder->writer().setOpenHook([](const QString&) { return QStringLiteral("/dev/full"); });
        } else {
            // Room for a part of the new text only: a partial line is written, then EFBIG.
            limit = std::make_unique<FileSizeLimit>(static_cast<rlim_t>(before.size() + 100));
            QVERIFY(limit->ok());
        }
        QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
        QVERIFY(rig.waitWriter());
    }
    rig.recorder->writer().setOpenHook({});
    QCOMPARE(rig.messages,
             QStringList{"Error in file operation WRITE: " + QString::number(code) + "\n" + rig.filePath()});
    QCOMPARE(rig.recorder->writer().keptRowCount(), 50);
    // The file is as it was before the failed save (a new one is not left without its header).
    QCOMPARE(QFileInfo::exists(rig.filePath()), fileExists);
    QCOMPARE(RecordingRig::bytesOf(rig.filePath()), before);

    rig.append(3, 61);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.waitWriter());
    const QList<QByteArray> lines = RecordingRig::linesOf(rig.filePath());
    QCOMPARE(lines.mid(0, 2), (QList<QByteArray>{kHeader, kColumns}));
    QCOMPARE(headerCount(lines), 2);
    QCOMPARE(RecordingRig::numbersOf(rig.filePath()),
             (fileExists ? range(1, 3) : QList<int>()) + range(11, 53));
    QCOMPARE(rig.messages.size(), 1);
#endif
}

void TestMeasurementWriter::keptRowsAreCapped()
{
    RecordingRig rig;
    QVERIFY(QDir().mkpath(rig.tmp.path() + "/a-folder"));
    rig.recorder->writer().setOpenHook([&rig](const QString&) { return rig.tmp.path() + "/a-folder"; });

    // Eleven full tables fail; ten tables' worth are kept, and the log says how many went.
    int next = 1;
    for (int save = 0; save < 11; ++save) {
        rig.append(3602, next); // the 3602nd row starts the save
        next += 3602;
        QVERIFY(rig.waitWriter());
    }
    QCOMPARE(rig.messages.size(), 11);
    QCOMPARE(rig.log, QStringList{"Measurements to file Error: 3592 oldest unsaved rows dropped"});
    QCOMPARE(rig.recorder->writer().keptRowCount(), MaxKeptRows);

    rig.recorder->writer().setOpenHook({});
    rig.append(3, next);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.waitWriter());
    QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(3593, MaxKeptRows + 3));
}

void TestMeasurementWriter::exitWaitsForWriter()
{
    RecordingRig rig;
    rig.recorder->writer().setOpenHook([](const QString& path) {
        QThread::msleep(300);
        return path;
    });
    rig.append(500);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(!rig.recorder->waitForWriter(10)); // still running
    const QString path = rig.filePath();
    rig.recorder.reset(); // waits for the writer
    const QList<QByteArray> lines = RecordingRig::linesOf(path);
    QCOMPARE(lines.size(), 502);
    QVERIFY(!lines.contains("<partial>"));
    QCOMPARE(RecordingRig::numbersOf(path), range(1, 500));
}

QTEST_GUILESS_MAIN(TestMeasurementWriter)
#include "tst_measurementwriter.moc"
