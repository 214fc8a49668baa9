#include "comm/datafolder.h"

#include <QDir>
#include <QtTest>

using namespace kvtx;

class TestDataFolder : public QObject
{
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void fromTheHomeFolder_data();
    void fromTheHomeFolder();
    void linkNameCannotLeaveTheFamilyFolder_data();
    void linkNameCannotLeaveTheFamilyFolder();

private:
    QByteArray m_savedHome;
    bool m_hadHome = false;

private slots:
    void initTestCase()
    {
        m_hadHome = qEnvironmentVariableIsSet("HOME");
        m_savedHome = qgetenv("HOME");
    }
    void cleanup()
    {
        if (m_hadHome)
            qputenv("HOME", m_savedHome);
        else
            qunsetenv("HOME");
    }
};

void TestDataFolder::layout_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QChar>("sep");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("device");

    const QChar bs('\\');
    const QChar sl('/');
    QTest::newRow("Windows profile") << "C:\\Users\\user" << bs << "C:\\Users\\user\\Documents\\Kestrimo"
                                     << "C:\\Users\\user\\Documents\\Kestrimo\\KVTx\\"
                                     << "C:\\Users\\user\\Documents\\Kestrimo\\KVT3\\192.168.7.1\\";
    QTest::newRow("Windows profile with its trailing backslash")
        << "C:\\Users\\user\\" << bs << "C:\\Users\\user\\Documents\\Kestrimo"
        << "C:\\Users\\user\\Documents\\Kestrimo\\KVTx\\" << "C:\\Users\\user\\Documents\\Kestrimo\\KVT3\\192.168.7.1\\";
    QTest::newRow("Windows, no profile") << "" << bs << "Documents\\Kestrimo" << "Documents\\Kestrimo\\KVTx\\"
                                         << "Documents\\Kestrimo\\KVT3\\192.168.7.1\\";
    QTest::newRow("home folder") << "/home/user" << sl << "/home/user/Documents/Kestrimo"
                                 << "/home/user/Documents/Kestrimo/KVTx/" << "/home/user/Documents/Kestrimo/KVT3/192.168.7.1/";
    QTest::newRow("root as home") << "/" << sl << "/Documents/Kestrimo" << "/Documents/Kestrimo/KVTx/"
                                  << "/Documents/Kestrimo/KVT3/192.168.7.1/";
    QTest::newRow("no home") << "" << sl << "Documents/Kestrimo" << "Documents/Kestrimo/KVTx/"
                             << "Documents/Kestrimo/KVT3/192.168.7.1/";
}

void TestDataFolder::layout()
{
    QFETCH(QString, profile);
    QFETCH(QChar, sep);
    QFETCH(QString, company);
    QFETCH(QString, initial);
    QFETCH(QString, device);
    QCOMPARE(CompanyFolder(profile, sep), company);
    QCOMPARE(DefaultDataFolder(profile, sep), initial);
    QCOMPARE(DeviceDataFolder(profile, sep, QStringLiteral("KVT3"), QStringLiteral("192.168.7.1")), device);
}

void TestDataFolder::fromTheHomeFolder_data()
{
    QTest::addColumn<bool>("setHome");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("prefix");

    QTest::newRow("home") << true << QByteArray("/home/meter") << "/home/meter/";
    QTest::newRow("home with a trailing slash") << true << QByteArray("/home/meter/") << "/home/meter/";
    QTest::newRow("empty home") << true << QByteArray() << "";
    QTest::newRow("no home") << false << QByteArray() << "";
}

void TestDataFolder::fromTheHomeFolder()
{
    QFETCH(bool, setHome);
    QFETCH(QByteArray, home);
    QFETCH(QString, prefix);
    if (setHome)
        qputenv("HOME", home);
    else
        qunsetenv("HOME");

    QCOMPARE(DefaultDataFolder(), prefix + "Documents/Kestrimo/KVTx/");
    QCOMPARE(CompanyFolder(), prefix + "Documents/Kestrimo");
    QCOMPARE(DeviceDataFolder(QStringLiteral("KVT1"), QStringLiteral("DEV_17")), prefix + "Documents/Kestrimo/KVT1/DEV_17/");
    QCOMPARE(QDir::isRelativePath(DefaultDataFolder()), prefix.isEmpty());
}

void TestDataFolder::linkNameCannotLeaveTheFamilyFolder_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("folderName");

    QTest::newRow("address") << "192.168.7.1" << "192.168.7.1";
    QTest::newRow("host name") << "meter.example" << "meter.example";
    QTest::newRow("serial") << "DEV_247" << "DEV_247";
    QTest::newRow("IPv6") << "fe80::1" << "fe80::1";
    QTest::newRow("parent") << ".." << "__";
    QTest::newRow("current") << "." << "_";
    QTest::newRow("parent then name") << "../x" << ".._x";
    QTest::newRow("two levels up") << "../../etc" << ".._.._etc";
    QTest::newRow("slash inside") << "a/b" << "a_b";
    QTest::newRow("absolute") << "/etc" << "_etc";
    QTest::newRow("backslashes") << "..\\..\\Windows" << ".._.._Windows";
    QTest::newRow("empty") << "" << "_";
    QTest::newRow("dots inside a name stay") << "a..b" << "a..b";
}

void TestDataFolder::linkNameCannotLeaveTheFamilyFolder()
{
    QFETCH(QString, link);
    QFETCH(QString, folderName);
    QCOMPARE(SafeLinkName(link), folderName);

    // Whatever the link name, the device folder is one level below the family folder.
    const QString family = QStringLiteral("/home/u/Documents/Kestrimo/KVT3/");
    const QString folder = DeviceDataFolder(QStringLiteral("/home/u"), QLatin1Char('/'), QStringLiteral("KVT3"), link);
    QCOMPARE(folder, family + folderName + '/');
    QVERIFY(QDir::cleanPath(folder).startsWith(family));
    QCOMPARE(QDir::cleanPath(folder + "..") + '/', family);
}

QTEST_GUILESS_MAIN(TestDataFolder)
#include "tst_datafolder.moc"
