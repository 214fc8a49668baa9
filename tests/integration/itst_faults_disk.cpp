// The disk under the measurement files fills up while the logger runs: the saves that fail say
// so, keep their rows, and once there is space again one save writes them all, so no sample is
// lost. The disk is a tiny tmpfs where this process may mount one (root), otherwise the writer's
// open hook sends the saves to /dev/full, which refuses every write the same way (ENOSPC).
#include "itst_faults_rig.h"

#include <cerrno>
#include <sys/mount.h>
#include <unistd.h>

using namespace kvtx;
using namespace kvtx::faults;

namespace {

// A 64 KiB tmpfs mounted over a folder for the life of this object.
class TinyDisk
{
public:
    explicit TinyDisk(QString folder) : m_folder(std::move(folder))
    {
        QDir().mkpath(m_folder);
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", 0, "size=64k") == 0;
    }
    ~TinyDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    [[nodiscard]] bool mounted() const { return m_mounted; }

    // Fills what is left with one file; true when the disk is full.
    bool fill()
    {
        QFile f(filler());
        if (!f.open(QIODevice::WriteOnly))
            return false;
        const QByteArray block(4096, 'x');
        while (f.write(block) == block.size() && f.flush()) {
        }
        f.close();
        QFile probe(m_folder + QStringLiteral("/probe"));
        const bool full = !probe.open(QIODevice::WriteOnly) || probe.write(block) < 0 || !probe.flush();
        probe.close();
        probe.remove();
        return full;
    }
    bool makeRoom() { return QFile::remove(filler()); }

private:
    [[nodiscard]] QString filler() const { return m_folder + QStringLiteral("/filler"); }

    QString m_folder;
    bool m_mounted = false;
};

} // namespace

class TestFaultsDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void diskFullThenSpaceBack();
};

void TestFaultsDisk::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (SimProc::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
}

void TestFaultsDisk::diskFullThenSpaceBack()
{
    CoreRig rig;
    TinyDisk disk(rig.home + QStringLiteral("/Documents"));
    if (!disk.mounted())
        qInfo("no tmpfs (not root?): the saves go to /dev/full while the disk is full");

    SimProc sim;
    QVERIFY(sim.start({QStringLiteral("--tcp-port"), QStringLiteral("0"), QStringLiteral("--fixed")}));
    const quint16 port = sim.tcpPort();
    QVERIFY(port != 0);

    auto diskFull = [&] {
        if (disk.mounted())
            return disk.fill();
        rig.core.recorder().writer().setOpenHook([](const QString&) { return QStringLiteral("/dev/full"); });
        return true;
    };
    auto spaceBack = [&] {
        if (disk.mounted())
            return disk.makeRoom();
        rig.core.recorder().writer().setOpenHook({});
        return true;
    };
    // One connection: a few samples, then Disconnect right after a sample (the poll thread is
    // then between two cycles and brings no more), which saves what was collected.
    auto runAndDisconnect = [&](int samples) {
        rig.connectTcp(port);
        if (!rig.waitFixed(samples))
            return false;
        rig.core.dispatch(PN_DISCONNECT, 0);
        return true;
    };

    QVERIFY(diskFull());
    QVERIFY(runAndDisconnect(4));
    QTRY_COMPARE_WITH_TIMEOUT(rig.view.messages.size(), 1, 10000);
    QVERIFY2(rig.view.messages.at(0).startsWith(QStringLiteral("Error in file operation WRITE: 28\n")),
             qPrintable(rig.view.messages.at(0)));
    QVERIFY(rig.core.recorder().waitForWriter(10000));
    QCOMPARE(rig.core.recorder().writer().keptRowCount(), rig.watch.recorded);
    QCOMPARE(rig.fileRows().rows, 0); // nothing half-written stays behind

    // Still full: the next save fails as well and keeps both lots.
    QVERIFY(runAndDisconnect(3));
    QTRY_COMPARE_WITH_TIMEOUT(rig.view.messages.size(), 2, 10000);
    QVERIFY(rig.core.recorder().waitForWriter(10000));
    QCOMPARE(rig.core.recorder().writer().keptRowCount(), rig.watch.recorded);
    QCOMPARE(rig.fileRows().rows, 0);

    // Space again: the next save writes the kept rows and the new ones, each once.
    QVERIFY(spaceBack());
    rig.connectTcp(port);
    QVERIFY(rig.waitFixed(3));
    QVERIFY(rig.finish());
    QCOMPARE(rig.view.messages.size(), 2);
    QCOMPARE(rig.core.recorder().writer().keptRowCount(), 0);
    QCOMPARE(rig.core.recorder().LastSampleIndex(), -1);
    const CoreRig::FileRows files = rig.fileRows();
    QVERIFY(files.files >= 1); // one day file (two when the run crossed midnight)
    QCOMPARE(files.headers, files.files);
    QCOMPARE(files.badRows, 0);
    QCOMPARE(files.rows, rig.watch.recorded);
    QCOMPARE(rig.watch.recorded, rig.watch.fixed);
}

QTEST_GUILESS_MAIN(TestFaultsDisk)
#include "itst_faults_disk.moc"
