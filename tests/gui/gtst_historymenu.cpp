// The Help menu's "History..." starts the history viewer on the data folder: found beside the
// logger first, then on the PATH, with the folder as one argument, and a clear message when
// the viewer is missing or does not start.

#include "guirig.h"

#include "shell/gui/historylauncher.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace kvtx;
using namespace kvtx::test;

namespace {

// An executable file named like the viewer in `dir`.
bool makeFakeViewer(const QString& dir)
{
    QFile f(QDir(dir).filePath(QStringLiteral("kvtx-history")));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("#!/bin/sh\nexit 0\n");
    f.close();
    return f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

} // namespace

class TstHistoryMenu : public QObject
{
    Q_OBJECT

private slots:
    void findsViewerBesideThenOnPath();
    void menuStartsViewerOnDataFolder();
};

void TstHistoryMenu::findsViewerBesideThenOnPath()
{
    QTemporaryDir beside, onPath, empty;
    QVERIFY(makeFakeViewer(beside.path()));
    QVERIFY(makeFakeViewer(onPath.path()));
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", onPath.path().toLocal8Bit());
    QCOMPARE(FindHistoryViewer(beside.path()), QDir(beside.path()).filePath(QStringLiteral("kvtx-history")));
    QCOMPARE(FindHistoryViewer(empty.path()), QDir(onPath.path()).filePath(QStringLiteral("kvtx-history")));
    qputenv("PATH", empty.path().toLocal8Bit());
    QCOMPARE(FindHistoryViewer(empty.path()), QString());
    qputenv("PATH", oldPath);
}

void TstHistoryMenu::menuStartsViewerOnDataFolder()
{
    GuiRig rig;
    QTemporaryDir onPath, empty;
    QVERIFY(makeFakeViewer(onPath.path()));
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", onPath.path().toLocal8Bit());
    QList<QPair<QString, QStringList>> started;
    bool starts = true;
    rig.window->setProgramStarter([&](const QString& program, const QStringList& args) {
        started.append({program, args});
        return starts;
    });
    // A folder name with blanks and quotes reaches the viewer as one argument, unchanged.
    const QString folder = rig.dataDir.path() + QStringLiteral("/KVT3 \"hall\" 2");
    QVERIFY(QDir().mkpath(folder));
    rig.image.setDataFolder(folder + QLatin1Char('/'));
    rig.action("historyMN")->trigger();
    QCOMPARE(started.size(), 1);
    QVERIFY(started[0].first.endsWith(QStringLiteral("kvtx-history")));
    QCOMPARE(started[0].second, QStringList{QDir::toNativeSeparators(folder)});
    QVERIFY(rig.messages.isEmpty());

    // A folder that does not exist yet: the viewer opens without one.
    rig.image.setDataFolder(rig.dataDir.path() + QStringLiteral("/not-yet/"));
    rig.action("historyMN")->trigger();
    QCOMPARE(started.size(), 2);
    QCOMPARE(started[1].second, QStringList());

    starts = false;
    rig.action("historyMN")->trigger();
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY(rig.messages[0].text.startsWith(QStringLiteral("The history viewer could not be started")));

    // Missing everywhere (the test program's folder has no viewer; PATH points to an empty folder).
    qputenv("PATH", empty.path().toLocal8Bit());
    if (FindHistoryViewer(QCoreApplication::applicationDirPath()).isEmpty()) {
        rig.action("historyMN")->trigger();
        QCOMPARE(rig.messages.size(), 2);
        QVERIFY(rig.messages[1].text.contains(QStringLiteral("kvtx-history was found neither")));
    }
    qputenv("PATH", oldPath);
}

QTEST_MAIN(TstHistoryMenu)
#include "gtst_historymenu.moc"
