#include "line/linehealth.h"
#include "line/linestation.h"

#include <QtTest>

#include <optional>

using namespace kvtx;

namespace {

using Power = QList<std::optional<double>>;

// Eight meters on ttyUSB0 in the given states ('i' identifying, 'o' online, 'x' offline).
LineHealthSnapshot line(const char* states)
{
    LineHealthSnapshot h;
    h.lineName = QStringLiteral("ttyUSB0");
    for (int i = 0; states[i]; ++i) {
        MeterHealth m;
        m.unit = quint8(i + 1);
        m.shortName = QStringLiteral("DEV_%1").arg(i + 1);
        m.id = QStringLiteral("ttyUSB0-") + m.shortName;
        m.state = states[i] == 'o' ? MeterLineState::Online
                  : states[i] == 'x' ? MeterLineState::Offline
                                     : MeterLineState::Identifying;
        h.meters.append(m);
    }
    return h;
}

} // namespace

class TestLineLiveText : public QObject
{
    Q_OBJECT

private slots:
    void states_data();
    void states();
};

void TestLineLiveText::states_data()
{
    QTest::addColumn<QString>("states");
    QTest::addColumn<Power>("power");
    QTest::addColumn<QString>("expected");

    const std::nullopt_t none = std::nullopt;
    const QString t = QStringLiteral("261217_211408  ");
    // At start nobody is silent: every meter is being identified, and no power is known yet.
    QTest::newRow("all identifying") << "iiiiiiii" << Power(8, none)
                                     << t + "0/8 answer  identifying DEV_1-8  P \u2014  rows 0";
    QTest::newRow("one online, the rest identifying")
        << "oiiiiiii" << Power{14370.0, none, none, none, none, none, none, none}
        << t + "1/8 answer  identifying DEV_2-8  P 14.37 kW (1 of 8 meters)  rows 0";
    // Identified but not measured yet: known power only, never a 0 for a meter without a value.
    QTest::newRow("identified, not yet measured")
        << "oooooooi" << Power{1000.0, 2000.0, none, none, none, none, none, none}
        << t + "7/8 answer  identifying DEV_8  P 3.00 kW (2 of 8 meters)  rows 0";
    QTest::newRow("seven measured, one offline")
        << "ooooxooo" << Power{16000.0, 16000.0, 16000.0, 16000.0, none, 16000.0, 16000.0, 18370.0}
        << t + "7/8 answer  offline DEV_5  P 114.37 kW (7 of 8 meters)  rows 0";
    QTest::newRow("all measured")
        << "oooooooo" << Power(8, 500.0) << t + "8/8 answer  P 4.00 kW  rows 0";
    // An offline meter's last power is not counted, nor one being identified again.
    QTest::newRow("old values of silent meters")
        << "oxixoooo" << Power{100.0, 5000.0, 5000.0, none, 100.0, 100.0, 100.0, 100.0}
        << t + "5/8 answer  identifying DEV_3  offline DEV_2,4  P 500.00 W (5 of 8 meters)  rows 0";
}

void TestLineLiveText::states()
{
    QFETCH(QString, states);
    QFETCH(Power, power);
    QFETCH(QString, expected);
    const QDateTime now(QDate(2026, 12, 17), QTime(21, 14, 8));
    QCOMPARE(LineLiveText(now, line(qPrintable(states)), power, 0, QLocale(QLocale::English)), expected);
}

QTEST_GUILESS_MAIN(TestLineLiveText)
#include "tst_linelivetext.moc"
