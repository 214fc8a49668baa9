// The web server against the real parts it is made for, each started by the test on loopback
// with its own configuration: Chromium (headless) shows the live page with the simulator's
// values and a relay that follows a switch on the simulator; Prometheus scrapes /metrics and its
// query API returns a simulator value; promtool accepts the metrics text. Each test is skipped
// with a message when its program is not installed (scripts/install-deps.sh installs them).

#include "httprig.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

using namespace kvtx::httptest;

namespace {

QString program(const char* name)
{
    return QStandardPaths::findExecutable(QString::fromLatin1(name));
}

// kvtx-sim with commands on its standard input ("relay 1 on").
class CommandedSimulator
{
public:
    bool start()
    {
        const QString sim = qEnvironmentVariable("KVTX_SIM");
        if (sim.isEmpty() || !m_proc.start(sim, {QStringLiteral("--tcp-port"), QStringLiteral("0"),
                                                 QStringLiteral("--fixed")}))
            return false;
        static const QRegularExpression re(QStringLiteral("^TCP port (\\d+)"));
        if (!m_proc.waitOut([](const QString& l) { return re.match(l).hasMatch(); }, 10000))
            return false;
        for (const QString& l : m_proc.out()) {
            if (const auto m = re.match(l); m.hasMatch())
                m_port = quint16(m.captured(1).toUInt());
        }
        return m_port != 0;
    }
    void command(const QByteArray& line) { m_proc.process().write(line + '\n'); }
    [[nodiscard]] quint16 port() const { return m_port; }
    LineProcess& proc() { return m_proc; }

private:
    LineProcess m_proc;
    quint16 m_port = 0;
};

} // namespace

class TestHttpRealParts : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void promtoolAcceptsTheMetrics();
    void chromiumShowsTheLivePage();
    void prometheusScrapesTheLogger();
};

void TestHttpRealParts::init()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
}

void TestHttpRealParts::promtoolAcceptsTheMetrics()
{
    const QString promtool = program("promtool");
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus; scripts/install-deps.sh installs it)");
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--fixed"), QStringLiteral("--model"), QStringLiteral("kvt1")}));
    HttpLogger logger;
    QVERIFY2(logger.start(sim.port()), logger.proc().transcript());
    QVERIFY(logger.waitMeasured());
    const Reply metrics = request(logger.port(), get("/metrics"));
    QCOMPARE(metrics.status, 200);
    QVERIFY(metrics.body.contains("kvtx_digital_input_pulses_total")); // the KVT1's counters too

    const QString complaint = promtoolComplaint(promtool, metrics.body);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
}

void TestHttpRealParts::chromiumShowsTheLivePage()
{
    const QString chromium = program("chromium");
    if (chromium.isEmpty())
        QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
    CommandedSimulator sim;
    QVERIFY(sim.start());
    HttpLogger logger;
    const QByteArray token = "page-test-token-0123456789abcdefghij";
    QVERIFY2(logger.start(sim.port(), {QStringLiteral("/httpcontrol")}, token), logger.proc().transcript());
    QVERIFY(logger.waitMeasured());

    // The page in a real browser, read through the DevTools protocol while it stays open.
    ChromiumPage page;
    QVERIFY2(page.start(chromium, QStringLiteral("http://127.0.0.1:%1/").arg(logger.port())), page.transcript());
    const auto ask = [&page](const QByteArray& command) { return page.ask(command); };
    const QByteArray text = "document.getElementById";

    // The simulator's values once the first push has come, and the relay as the meter has it.
    QCOMPARE(ask("wait 15 " + text + "('updates').textContent != 'updates: 0'"), QStringLiteral("ok true"));
    QCOMPARE(ask("get " + text + "('relay1').textContent"), QStringLiteral("ok \"OFF\""));
    QCOMPARE(ask("get " + text + "('metersec').hidden"), QStringLiteral("ok true")); // one meter: no list
    const QString body = ask("get document.body.innerText");
    QVERIFY2(body.contains("230.50 V") && body.contains("3.22 kW") && body.contains("KVT3 A") &&
                 body.contains("connected") && body.contains("QM12.0300"),
             qPrintable(body));
    // Switched on the meter itself, the relay follows on the open page by the push alone.
    sim.command("relay 1 on");
    QCOMPARE(ask("wait 15 " + text + "('relay1').textContent == 'ON'"), QStringLiteral("ok true"));
    QCOMPARE(ask("get " + text + "('relay2').textContent"), QStringLiteral("ok \"OFF\""));

    // The page keeps a token only after it worked: a wrong one is refused and not kept, the
    // right one switches and is kept for the tab.
    const QByteArray message = text + "('relaymsg').textContent";
    QCOMPARE(ask("get (" + text + "('token').value = 'wrong', switchRelay(2, 'ON'), 1)"), QStringLiteral("ok 1"));
    QCOMPARE(ask("wait 15 " + message + ".startsWith('refused (401')"), QStringLiteral("ok true"));
    QCOMPARE(ask("get sessionStorage.getItem('kvtxToken')"), QStringLiteral("ok null"));
    QCOMPARE(ask("get (" + text + "('token').value = '" + token + "', switchRelay(2, 'ON'), 1)"),
             QStringLiteral("ok 1"));
    QCOMPARE(ask("wait 15 " + message + " == 'sent'"), QStringLiteral("ok true"));
    QCOMPARE(ask("get sessionStorage.getItem('kvtxToken')"), QStringLiteral("ok \"") + token + '"');
    QCOMPARE(ask("wait 15 " + text + "('relay2').textContent == 'ON'"), QStringLiteral("ok true"));

    // At load, before any push and without asking the server again, the page shows the state it
    // was sent with: every value, the relays and the graph's scale.
    QCOMPARE(ask("frozen " + QStringLiteral("http://127.0.0.1:%1/").arg(logger.port()).toUtf8()), QStringLiteral("ok"));
    QCOMPARE(ask("wait 15 window.frozen === true && document.readyState == 'complete'"), QStringLiteral("ok true"));
    QCOMPARE(ask("get " + text + "('updates').textContent"), QStringLiteral("ok \"updates: 0\""));
    const QString atLoad = ask("get document.body.innerText");
    QVERIFY2(atLoad.contains("230.50 V") && atLoad.contains("3.22 kW") && atLoad.contains("KVT3 A") &&
                 atLoad.contains("connected") && atLoad.contains("QM12.0300") && !atLoad.contains("KW"),
             qPrintable(atLoad));
    QCOMPARE(ask("get " + text + "('relay2').textContent"), QStringLiteral("ok \"ON\""));
    QVERIFY(page.close());
}

void TestHttpRealParts::prometheusScrapesTheLogger()
{
    const QString prometheus = program("prometheus");
    if (prometheus.isEmpty())
        QSKIP("prometheus is not installed (scripts/install-deps.sh installs it)");
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--fixed")}));
    HttpLogger logger;
    QVERIFY2(logger.start(sim.port()), logger.proc().transcript());
    QVERIFY(logger.waitMeasured());

    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("prometheus.yml")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("global:\n  scrape_interval: 1s\n"
                                "scrape_configs:\n  - job_name: kvtx\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:%1']\n")
                     .arg(logger.port())
                     .toUtf8());
    config.close();
    const quint16 promPort = closedPort();
    LineProcess prom;
    QVERIFY(prom.start(
        prometheus, {"--config.file=" + config.fileName(), "--storage.tsdb.path=" + dir.filePath("data"),
                     QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(promPort), "--log.level=warn"}));

    // Its query API returns the simulator's L1 voltage, scraped from the logger.
    const QByteArray query = "/api/v1/query?query=kvtx_voltage_volts%7Bphase%3D%22L1%22%7D";
    QJsonArray result;
    QDeadlineTimer deadline(45000);
    while (result.isEmpty() && !deadline.hasExpired()) {
        const Reply r = request(promPort, get(query));
        if (r.status == 200)
            result =
                QJsonDocument::fromJson(r.body).object().value("data").toObject().value("result").toArray();
        if (result.isEmpty())
            QTest::qWait(250);
    }
    QVERIFY2(!result.isEmpty(), prom.transcript());
    const QJsonObject sample = result.at(0).toObject();
    QCOMPARE(sample.value("metric").toObject().value("meter").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(sample.value("value").toArray().at(1).toString(), QStringLiteral("230.5"));
    prom.signal(SIGTERM);
    QVERIFY(prom.waitEnd(20000));
}

QTEST_GUILESS_MAIN(TestHttpRealParts)
#include "itst_http_realparts.moc"
