// The window is closed while the meter answers late and a measurement cycle is under way: the
// title-bar close with its question, and the close without a question of a termination signal.
// Every measurement the meter answered must be a row of the day file when the window is gone.

#include "guirig.h"

#include "../integration/itst_faults_rig.h"
#include "control/gui/commpage.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

using namespace kvtx;
using kvtx::faults::PtyLine;
using kvtx::faults::SampleWatch;
using kvtx::faults::SimProc;
using kvtx::test::GuiRig;

namespace {

constexpr int Wait = 15000;

// Data rows and header lines of every measurement file below `folder`.
std::pair<int, int> rowsAndHeaders(const QString& folder)
{
    int rows = 0;
    int headers = 0;
    QDirIterator it(folder, {QStringLiteral("*.txt")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.startsWith("# date time"))
                ++headers;
            else if (!line.trimmed().isEmpty() && !line.startsWith('#'))
                ++rows;
        }
    }
    return {rows, headers};
}

} // namespace

class TstShutdown : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void closeDuringLateRead_data();
    void closeDuringLateRead();
};

void TstShutdown::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY2(!SimProc::program().isEmpty(), "KVTX_SIM must name the kvtx-sim binary");
}

void TstShutdown::closeDuringLateRead_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<bool>("question");
    QTest::addColumn<int>("delayMs"); // after the start of a cycle
    QTest::newRow("tcp, close question, inside the last read") << false << true << 650;
    QTest::newRow("tcp, signal, inside the first read") << false << false << 150;
    QTest::newRow("rtu, close question, inside the first read") << true << true << 150;
    QTest::newRow("rtu, signal, inside the last read") << true << false << 450;
}

void TstShutdown::closeDuringLateRead()
{
    QFETCH(bool, rtu);
    QFETCH(bool, question);
    QFETCH(int, delayMs);

    QTemporaryDir home; // the poll thread puts the device's data folder under the home folder
    qputenv("HOME", QFile::encodeName(home.path()));
    PtyLine line(home.path() + QStringLiteral("/meter"), home.path() + QStringLiteral("/logger"));
    SimProc sim;
    const QStringList common{QStringLiteral("--fixed"), QStringLiteral("--verbose")};
    quint16 port = 0;
    if (rtu) {
        QVERIFY(line.start());
        QVERIFY(sim.start(QStringList{QStringLiteral("--rtu"), home.path() + QStringLiteral("/meter")} + common));
        QVERIFY(!sim.waitLine(QStringLiteral("RTU ")).isEmpty());
    } else {
        QVERIFY(sim.start(QStringList{QStringLiteral("--tcp-port"), QStringLiteral("0")} + common));
        port = sim.tcpPort();
        QVERIFY(port != 0);
    }

    GuiRig rig;
    rig.settings.SavePeriod = 0;
    rig.settings.StartTime = QDateTime::currentDateTime().addDays(-1); // past the save's start guard
    rig.settings.RtuMode = rtu;
    rig.settings.SerialPort = home.path() + QStringLiteral("/logger");
    rig.settings.Parity = QLatin1Char('N');
    rig.answer = true;
    SampleWatch watch(rig.image, rig.settings);
    rig.core->installEventFilter(&watch);
    rig.window->commPage()->adre->setText(QStringLiteral("127.0.0.1"));
    rig.window->commPage()->prte->setText(QString::number(port));
    rig.action("ConnectMN")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(watch.fixed >= 2, Wait);

    QCOMPARE(sim.ask(QStringLiteral("fault late 300"), QStringLiteral("FAULT")), QStringLiteral("FAULT late"));
    const int measured = watch.measured;
    QTRY_VERIFY_WITH_TIMEOUT(watch.measured > measured, Wait);

    bool armed = true;
    bool closed = false;
    watch.onNotify = [&](int code, qint32 param) {
        if (code == PN_ACTIVITY && param == '>' && armed) {
            armed = false;
            QTimer::singleShot(delayMs, rig.window.get(), [&] {
                if (question)
                    rig.window->close();
                else
                    rig.window->closeWithoutQuestion();
                closed = true;
            });
        }
    };
    QTRY_VERIFY_WITH_TIMEOUT(closed, Wait);
    QVERIFY(!rig.window->isVisible());
    QCOMPARE(rig.questions.size(), question ? 1 : 0);
    QVERIFY(!rig.core->pollThreadAlive());
    QVERIFY(rig.window->statusText().startsWith(QStringLiteral(" Writing data to measurement file ")));
    QCOMPARE(rig.core->closeProblem(), QString());
    QVERIFY(rig.messages.isEmpty());

    const auto [rows, headers] = rowsAndHeaders(home.path());
    QCOMPARE(headers, 1);
    QCOMPARE(rows, watch.recorded);
    // Every read of the measured values that the meter answered.
    QTRY_COMPARE(int(sim.lines.filter(QStringLiteral("reg=6 val=70")).size()), rows);
}

QTEST_MAIN(TstShutdown)
#include "gtst_shutdown.moc"
