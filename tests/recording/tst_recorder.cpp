// The sample table and the save schedule: when rows are taken, when saves are asked for, and
// what each refused or accepted save shows.

#include "recordingrig.h"

#include <QtTest>

using namespace kvtx;
using namespace kvtx::test;

namespace {
// Save outcomes reach the status as this prefix followed by the result code, and the tests compare
// whole lines. A refused first-sample save reads -3 at 51 s after the start and -4 at 52 s with
// one row. A save refused because the writer is still running reads -1.
const QString kResult = QStringLiteral(" Writing data to measurement file, result:");
}

// Each slot builds its own RecordingRig, so table, settings, clock and writer start fresh for
// every test row. The rig's clock moves only when a test advances it, which makes the time rules
// exact to the millisecond.
class TestRecorder : public QObject
{
    Q_OBJECT

private slots:
    void dataFilesNotice_data();
    void dataFilesNotice();
    void samplePeriod_data();
    void samplePeriod();
    void firstSampleSavesAtOnceThenEveryTenMinutes_data();
    void firstSampleSavesAtOnceThenEveryTenMinutes();
    void saveResultCodes_data();
    void saveResultCodes();
    void busyAtPeriodicSaveShowsResult();
    void fullTableHandsOverAt3601();
    void tableFullWhileSavesRefused();
    void closingSaveTakesEveryRow_data();
    void closingSaveTakesEveryRow();
};

// Each row appends `cycles` samples `cycleMs` apart and expects `rows` of them in the table. For
// the 0.9 s row with period 10: a row is taken at 0 s; 9.9 s falls short of 9.95 s, so the next
// row is 10.8 s; 20.7 s is only 9.9 s after that, so the third is 21.6 s, the 25th sample. The gap
// is therefore counted from the last row taken, not from the start.
void TestRecorder::samplePeriod_data()
{
    QTest::addColumn<int>("savePeriod");
    QTest::addColumn<int>("cycleMs");
    QTest::addColumn<int>("cycles");
    QTest::addColumn<int>("rows");

    QTest::newRow("0: every cycle") << 0 << 1000 << 5 << 5;
    QTest::newRow("10: every tenth one-second cycle (9.95 s)") << 10 << 1000 << 31 << 4;
    QTest::newRow("10: cycles of 0.997 s, still every tenth") << 10 << 997 << 31 << 4;
    // Twenty-one cycles of 0.995 s give rows at 0, 9.95 and 19.9 s, so a gap of exactly 9.95 s is
    // taken.
    QTest::newRow("10: exactly 9.95 s is enough") << 10 << 995 << 21 << 3;
    QTest::newRow("10: cycles of 0.9 s") << 10 << 900 << 25 << 3; // at 0, 10.8 and 21.6 s
    // Rows at 0, 3, 6 and 9 s of the ten one-second cycles.
    QTest::newRow("3: every third cycle") << 3 << 1000 << 10 << 4;
    QTest::newRow("-1: disabled") << -1 << 1000 << 5 << 0;
}

void TestRecorder::samplePeriod()
{
    QFETCH(int, savePeriod);
    QFETCH(int, cycleMs);
    QFETCH(int, cycles);
    QFETCH(int, rows);

    RecordingRig rig;
    rig.settings.SavePeriod = savePeriod;
    // Samples are numbered from 1 and follow each other `cycleMs` apart on the rig's clock.
    rig.append(cycles, 1, cycleMs);
    QCOMPARE(rig.recorder->LastSampleIndex() + 1, rows);
    // Disabled is answered before any other check, so even an empty table reports it rather than
    // too few rows.
    if (savePeriod < 0)
        QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveDisabled));
}

// At 51 s after the start the first sample's save is refused as too early. At 52 s it is refused
// as too few rows: one row, against the three a save by hand needs (see saveResultCodes). The row
// names place the boundary at 51.84 s.
void TestRecorder::firstSampleSavesAtOnceThenEveryTenMinutes_data()
{
    QTest::addColumn<int>("secondsSinceStart");
    QTest::addColumn<QString>("firstStatus");
    QTest::newRow("within 51.84 s of start") << 51 << kResult + "-3";
    QTest::newRow("later, a single row") << 52 << kResult + "-4";
}

void TestRecorder::firstSampleSavesAtOnceThenEveryTenMinutes()
{
    QFETCH(int, secondsSinceStart);
    QFETCH(QString, firstStatus);

    RecordingRig rig;
    rig.settings.StartTime = rig.clock.now().addSecs(-secondsSinceStart);
    QVERIFY(!rig.recorder->nextSaveTime().isValid()); // nothing planned before the first sample
    const QDateTime first = rig.clock.now();
    rig.recorder->AppendSample(rig.sample(1));
    QCOMPARE(rig.status, QStringList{firstStatus});
    QCOMPARE(rig.recorder->LastSampleIndex(), 0); // the refused save keeps the row
    // Even a refused first save plans the next one ten minutes after that sample.
    QCOMPARE(rig.recorder->nextSaveTime(), first.addSecs(600));

    // The refused save armed the ten minutes: nothing more until they have passed.
    rig.clock.advance(1000);
    // Samples 2 and 3, one second apart, leave the clock 3 s after the first sample, so the
    // advance below lands exactly on the planned time.
    rig.append(2, 2, 1000);
    rig.clock.advance(600000 - 3000);
    rig.recorder->AppendSample(rig.sample(4)); // exactly ten minutes: not yet
    QCOMPARE(rig.status.size(), 1);
    QVERIFY(rig.spy.params(PN_SAVE_STARTED).isEmpty());
    // One millisecond past the planned time is enough: the periodic save needs the time strictly
    // passed, not merely reached.
    rig.clock.advance(1);
    rig.recorder->AppendSample(rig.sample(5));
    QCOMPARE(rig.status.size(), 1); // a started save shows nothing
    // The started save took all five rows, so the table is empty and the next save is planned ten
    // minutes from now.
    QCOMPARE(rig.recorder->LastSampleIndex(), -1);
    QCOMPARE(rig.recorder->nextSaveTime(), rig.clock.now().addSecs(600));
    // The started notice carries 4, the index of the last row handed over (the fifth sample). It
    // can arrive after the call returns, so QTRY_COMPARE waits for it.
    QTRY_COMPARE(rig.spy.params(PN_SAVE_STARTED), QList<qint32>{4});
    QVERIFY(rig.waitWriter());
    QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(1, 5));
}

// Each pair of rows pins the order in which the refusals are checked: disabled, then too early,
// then too few rows, then busy. When none applies the writer starts. Three rows are the fewest a
// save by hand takes.
void TestRecorder::saveResultCodes_data()
{
    QTest::addColumn<int>("savePeriod");
    QTest::addColumn<int>("secondsSinceStart");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("writerBusy");
    QTest::addColumn<int>("expected");

    QTest::newRow("disabled") << -1 << 3600 << 0 << false << int(SaveDisabled);
    QTest::newRow("disabled comes before too early") << -1 << 10 << 0 << false << int(SaveDisabled);
    QTest::newRow("too early") << 10 << 51 << 5 << false << int(SaveTooEarly);
    QTest::newRow("too early comes before too few") << 10 << 10 << 1 << false << int(SaveTooEarly);
    QTest::newRow("two rows are too few") << 10 << 52 << 2 << false << int(SaveTooFewRows);
    QTest::newRow("too few comes before busy") << 10 << 3600 << 2 << true << int(SaveTooFewRows);
    QTest::newRow("writer busy") << 10 << 3600 << 3 << true << int(SaveBusy);
    QTest::newRow("three rows start a writer") << 10 << 52 << 3 << false << int(SaveStarted);
}

void TestRecorder::saveResultCodes()
{
    QFETCH(int, savePeriod);
    QFETCH(int, secondsSinceStart);
    QFETCH(int, rows);
    QFETCH(bool, writerBusy);
    QFETCH(int, expected);

    RecordingRig rig;
    // The busy case first starts a writer on three rows numbered from 101 and holds it in its open
    // hook. The save under test therefore meets a writer that has not finished.
    if (writerBusy) {
        // An earlier save whose writer has not finished.
        rig.recorder->writer().setOpenHook(rig.gate.hook());
        rig.append(3, 101);
        QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
        QVERIFY(rig.gate.waitEntered());
        QVERIFY(rig.recorder->IsWriterBusy());
    }
    rig.settings.StartTime = rig.clock.now().addSecs(-secondsSinceStart);
    // Period 0 takes every appended sample, so the table holds exactly `rows` rows. The period
    // under test is set only afterwards: -1 would take no rows, and the save itself must see -1 to
    // answer disabled.
    rig.settings.SavePeriod = 0;
    rig.append(rows, 1, 0);
    rig.settings.SavePeriod = savePeriod;
    // Notices left over from the setup are delivered and then dropped, so the spy below counts
    // only those of this save.
    QCoreApplication::processEvents();
    rig.spy.events.clear();

    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(expected));
    QCOMPARE(rig.recorder->lastSaveResult(), std::optional<qint32>(expected)); // for the metrics
    // Lets this save's notices arrive before they are counted.
    QCoreApplication::processEvents();
    QCOMPARE(rig.spy.params(PN_SAVE_CONFLICT), expected == SaveBusy ? QList<qint32>{1} : QList<qint32>{});
    // On a start the notice carries the last row index, rows - 1.
    QCOMPARE(rig.spy.params(PN_SAVE_STARTED),
             expected == SaveStarted ? QList<qint32>{rows - 1} : QList<qint32>{});
    // Only a started save empties the table.
    QCOMPARE(rig.recorder->LastSampleIndex(), expected == SaveStarted ? -1 : rows - 1);

    // Releasing the gate lets a held writer finish, so no writer is left running at the end of the
    // row.
    rig.gate.open();
    QVERIFY(rig.waitWriter());
    if (expected == SaveStarted)
        QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(1, rows));
}

// The first sample's own save is refused as too few rows. The three rows are then saved by hand,
// and that writer is held at its open hook.
void TestRecorder::busyAtPeriodicSaveShowsResult()
{
    RecordingRig rig;
    rig.recorder->writer().setOpenHook(rig.gate.hook());
    rig.append(3, 1, 1000); // the first sample's save: -4
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.gate.waitEntered());

    rig.append(3, 4, 1000);
    // Sample 7 comes more than ten minutes after the first sample, past the save planned then, so
    // it asks for the periodic save while the writer is still held.
    rig.clock.advance(600000);
    rig.recorder->AppendSample(rig.sample(7)); // periodic save while the writer still runs
    QCOMPARE(rig.status, (QStringList{kResult + "-4", kResult + "-1"}));
    QTRY_COMPARE(rig.spy.params(PN_SAVE_CONFLICT), QList<qint32>{1});
    // The refused periodic save keeps all four rows, samples 4 to 7.
    QCOMPARE(rig.recorder->LastSampleIndex(), 3);

    rig.gate.open();
    QVERIFY(rig.waitWriter());
    rig.recorder->writer().setOpenHook({});
    // With the hook removed, a save by hand writes rows 4 to 7 after the earlier 1 to 3, so the
    // same file ends up holding all seven in order.
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.waitWriter());
    QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(1, 7));
}

void TestRecorder::fullTableHandsOverAt3601()
{
    RecordingRig rig;
    // A table of 3601 rows does not yet ask for a save of its own.
    rig.append(3601);
    QCOMPARE(rig.recorder->LastSampleIndex(), 3600);
    QVERIFY(rig.spy.params(PN_SAVE_STARTED).isEmpty());
    // The 3602nd sample is added first, and then the whole table, indices 0 to 3601, goes to the
    // writer, which empties it.
    rig.append(1, 3602);
    QCOMPARE(rig.recorder->LastSampleIndex(), -1);
    QTRY_COMPARE(rig.spy.params(PN_SAVE_STARTED), QList<qint32>{3601});
    QCOMPARE(rig.status, QStringList{kResult + "-4"}); // only the first sample's save
    QVERIFY(rig.waitWriter());
    QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(1, 3602));
}

void TestRecorder::tableFullWhileSavesRefused()
{
    RecordingRig rig;
    rig.recorder->writer().setOpenHook(rig.gate.hook());
    rig.append(3, 1);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.gate.waitEntered());

    // 3602 rows ask for a save (refused), 3603 fill the table, the rest are dropped.
    rig.append(3610, 101);
    QCOMPARE(rig.recorder->LastSampleIndex(), SampleTableRows - 1);
    // The last seven samples were all dropped, yet the full table is logged only once.
    QCOMPARE(rig.log.filter(QStringLiteral("sample table full")).size(), 1);
    QCOMPARE(rig.status.count(kResult + "-1"), 2 + 7); // one refused save per further sample
    // Each refused save also sends one conflict notice. They can arrive later, hence the wait.
    QTRY_COMPARE(rig.spy.params(PN_SAVE_CONFLICT).size(), 9);

    // Once the writer is done, the next sample makes room first and is kept.
    rig.gate.open();
    QVERIFY(rig.waitWriter());
    rig.recorder->writer().setOpenHook({});
    rig.append(1, 9000);
    // The new sample is the only row left: the table was handed to a writer before it was added.
    QCOMPARE(rig.recorder->LastSampleIndex(), 0);
    QVERIFY(rig.waitWriter());
    // range takes a first number and a count. The file holds 1 to 3 and then SampleTableRows
    // numbers from 101, while sample 9000 is still in the table.
    QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(1, 3) + range(101, SampleTableRows));

    // A full table after that successful save is logged again.
    rig.gate.close();
    rig.recorder->writer().setOpenHook(rig.gate.hook());
    // Samples 9000 to 9002 give the three rows a save by hand needs.
    rig.append(2, 9001);
    QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveStarted));
    QVERIFY(rig.gate.waitEntered());
    // One sample more than the table holds, with the writer held again, so the table fills and the
    // last sample is dropped.
    rig.append(SampleTableRows + 1, 20000);
    QCOMPARE(rig.log.filter(QStringLiteral("sample table full")).size(), 2);
}

void TestRecorder::closingSaveTakesEveryRow_data()
{
    QTest::addColumn<int>("savePeriod");
    QTest::addColumn<int>("secondsSinceStart");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("expected");

    QTest::newRow("one row") << 0 << 3600 << 1 << int(SaveStarted);
    QTest::newRow("two rows") << 0 << 3600 << 2 << int(SaveStarted);
    QTest::newRow("three rows") << 0 << 3600 << 3 << int(SaveStarted);
    QTest::newRow("empty table") << 0 << 3600 << 0 << int(SaveTooFewRows);
    QTest::newRow("recording off") << -1 << 3600 << 0 << int(SaveDisabled);
    QTest::newRow("within 51.84 s of start") << 0 << 51 << 2 << int(SaveTooEarly);
}

// The closing save is the last one: whatever rows there are go to the file, one or two
// included; only an empty table, recording switched off and the start guard refuse it.
void TestRecorder::closingSaveTakesEveryRow()
{
    QFETCH(int, savePeriod);
    QFETCH(int, secondsSinceStart);
    QFETCH(int, rows);
    QFETCH(int, expected);

    RecordingRig rig;
    rig.settings.SavePeriod = savePeriod;
    rig.settings.StartTime = rig.clock.now().addSecs(-secondsSinceStart);
    // The first sample asks for a save at once; refused with -3 or -4 it keeps its row.
    rig.append(rows);
    QCOMPARE(rig.recorder->LastSampleIndex() + 1, rows);
    // For one or two rows the contrast is checked: the same table that a save by hand refuses is
    // written at close.
    if (expected == SaveStarted && rows < 3)
        QCOMPARE(rig.recorder->SaveMeasurements(), qint32(SaveTooFewRows)); // an ordinary save refuses
    // The closing save keeps the other refusals. An empty table gives too few rows, period -1
    // gives disabled, and 51 s after the start gives too early.
    QCOMPARE(rig.recorder->SaveAtClose(), qint32(expected));
    QVERIFY(rig.waitWriter());
    if (expected == SaveStarted) {
        QCOMPARE(rig.recorder->LastSampleIndex(), -1);
        QCOMPARE(rig.recorder->unwrittenRowCount(), 0);
        QCOMPARE(RecordingRig::numbersOf(rig.filePath()), range(1, rows));
    } else {
        // A refused closing save leaves every row counted as unwritten.
        QCOMPARE(rig.recorder->unwrittenRowCount(), rows);
    }
}

void TestRecorder::dataFilesNotice_data()
{
    QTest::addColumn<int>("period");
    QTest::addColumn<QString>("expected");
    // The timing sentence is shared by both recording periods. With -1 the notice names the /s
    // setting instead of a directory.
    const QString when = QStringLiteral(", the first rows written about 10 minutes after the first measurement, "
                                        "then every 10 minutes and at the end.");
    QTest::newRow("10 s") << 10 << " Data files: /d/KVT3/x/; a sample every 10 s" + when;
    QTest::newRow("every cycle") << 0 << " Data files: /d/KVT3/x/; a sample every measurement cycle" + when;
    QTest::newRow("off") << -1 << " Recording is off (/s -1): no data files are written.";
}

// Where the files go and when the first rows reach them, said at the start without a window.
void TestRecorder::dataFilesNotice()
{
    QFETCH(int, period);
    QFETCH(QString, expected);
    QCOMPARE(DataFilesNotice(QStringLiteral("/d/KVT3/x/"), period), expected);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, which the processEvents calls and the waiting
// comparisons need.
QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
