// The program's start-up and end as a whole: kvtx-logger started with options against the
// meter simulator (offscreen), then ended by a termination signal.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TstStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void optionsAtStartAndCleanEnd_data();
    void optionsAtStartAndCleanEnd();
    void programCarriesTheTimeOfItsBuild();

private:
    QString m_logger;
    QProcess m_sim;
    QString m_port;
    QByteArray m_simOut;
};

void TstStartup::initTestCase()
{
    m_logger = qEnvironmentVariable("KVTX_LOGGER", QCoreApplication::applicationDirPath() +
                                                       QStringLiteral("/../src/kvtx-logger"));
    if (!QFile::exists(m_logger))
        QSKIP("kvtx-logger is not built in this build folder");
    const QString sim = qEnvironmentVariable("KVTX_SIM");
    QVERIFY2(QFile::exists(sim), "KVTX_SIM must name the kvtx-sim binary");
    m_sim.start(sim, {QStringLiteral("--tcp-port"), QStringLiteral("0"), QStringLiteral("--verbose")});
    QVERIFY(m_sim.waitForStarted(5000));
    static const QRegularExpression portLine(QStringLiteral("TCP port (\\d+)"));
    QElapsedTimer timer;
    timer.start();
    while (m_port.isEmpty() && timer.elapsed() < 10000) {
        m_sim.waitForReadyRead(200);
        m_simOut += m_sim.readAllStandardOutput();
        const QRegularExpressionMatch m = portLine.match(QString::fromLatin1(m_simOut));
        if (m.hasMatch())
            m_port = m.captured(1);
    }
    QVERIFY2(!m_port.isEmpty(), m_simOut.constData());
}

void TstStartup::cleanupTestCase()
{
    if (m_sim.state() != QProcess::NotRunning) {
        m_sim.write("quit\n");
        if (!m_sim.waitForFinished(3000)) {
            m_sim.kill();
            m_sim.waitForFinished(3000);
        }
    }
}

void TstStartup::optionsAtStartAndCleanEnd_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QString>("warning");

    QTest::newRow("/c connects") << QStringList{"/c"} << true << "";
    QTest::newRow("/c /m connects, then minimizes") << QStringList{"/c", "/m"} << true << "";
    QTest::newRow("/n /c connects with the menu hidden") << QStringList{"/n", "/c"} << true << "";
    QTest::newRow("//conn long form") << QStringList{"//conn"} << true << "";
    QTest::newRow("without /c nothing connects") << QStringList{"/m"} << false << "";
    QTest::newRow("/d 300 warns and keeps 1") << QStringList{"/d", "300", "/c"} << true
                                              << "Option /d: device address 300 is outside 0..255; using 1.";
}

void TstStartup::optionsAtStartAndCleanEnd()
{
    QFETCH(QStringList, options);
    QFETCH(bool, connects);
    QFETCH(QString, warning);

    QTemporaryDir home;
    QProcess logger;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    logger.setProcessEnvironment(env);
    m_simOut += m_sim.readAllStandardOutput();
    const qsizetype seen = m_simOut.size();
    logger.start(m_logger, options + QStringList{"/a", "127.0.0.1", "/p", m_port});
    QVERIFY(logger.waitForStarted(5000));

    // The measurement read of the poll thread shows in the simulator's request log.
    auto measured = [&] {
        m_simOut += m_sim.readAllStandardOutput();
        return m_simOut.indexOf("REQ unit=1 fn=4 reg=6 val=70", seen) >= 0;
    };
    if (connects) {
        QTRY_VERIFY_WITH_TIMEOUT(measured(), 10000);
    } else {
        QTest::qWait(2000);
        QVERIFY(!measured());
    }
    QCOMPARE(logger.state(), QProcess::Running);

    // A termination signal closes the window without a question: disconnect, save, exit 0.
    logger.terminate();
    QVERIFY(logger.waitForFinished(15000));
    QCOMPARE(logger.exitStatus(), QProcess::NormalExit);
    QCOMPARE(logger.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(logger.readAllStandardError());
    if (!warning.isEmpty())
        QVERIFY2(err.contains(warning), qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("did not end in time")), qPrintable(err));
}

void TstStartup::programCarriesTheTimeOfItsBuild()
{
    // The About box's "Compiled:" date and time are written at each build of the program, just
    // before it is linked, not when the build folder was configured.
    QFile binary(m_logger);
    QVERIFY(binary.open(QIODevice::ReadOnly));
    const QByteArray bytes = binary.readAll();
    const QByteArray marker("kvtx-build-stamp ");
    const qsizetype at = bytes.indexOf(marker);
    QVERIFY2(at >= 0, "the program has no build stamp");
    const QString text = QString::fromLatin1(bytes.mid(at + marker.size(), 19));
    const QDateTime stamp = QDateTime::fromString(text, QStringLiteral("yyyy/MM/dd HH:mm:ss"));
    QVERIFY2(stamp.isValid(), qPrintable(text));
    const QDateTime linked = QFileInfo(m_logger).lastModified();
    const qint64 before = stamp.secsTo(linked);
    QVERIFY2(before >= -2 && before < 600,
             qPrintable(QStringLiteral("stamp %1, program linked %2").arg(text, linked.toString(Qt::ISODate))));
}

QTEST_GUILESS_MAIN(TstStartup)
#include "gtst_startup.moc"
