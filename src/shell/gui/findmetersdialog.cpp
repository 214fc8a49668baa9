#include "shell/gui/findmetersdialog.h"

#include "line/lineengine.h"
#include "line/lineoptions.h"
#include "shell/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kvtx {

namespace {

QString pollingText()
{
    return QStringLiteral("The line is polling: disconnect it to scan.");
}

} // namespace

FindMetersDialog::FindMetersDialog(const Settings& settings, QWidget* parent)
    : QDialog(parent), m_scan(new BusScan(this)), m_rtu(settings.RtuMode)
{
    setWindowTitle(QStringLiteral("Find Meters"));
    auto* form = new QFormLayout;
    m_range = new QLineEdit(QStringLiteral("1-%1").arg(DefaultScanLastUnit), this);
    m_range->setObjectName(QStringLiteral("rangeEdit"));
    m_range->setToolTip(QStringLiteral("Numbers and ranges separated by commas, such as 1-8,12"));
    form->addRow(m_rtu ? QStringLiteral("Addresses:") : QStringLiteral("Unit ids:"), m_range);
    if (m_rtu) {
        m_port = new QLineEdit(settings.SerialPort, this);
        m_port->setObjectName(QStringLiteral("portEdit"));
        form->addRow(QStringLiteral("Serial port:"), m_port);
        m_baud = new QComboBox(this);
        m_baud->setObjectName(QStringLiteral("baudBox"));
        m_baud->setEditable(true);
        m_baud->setValidator(new QIntValidator(1, 4000000, m_baud));
        for (const int baud : {9600, 19200, 38400})
            m_baud->addItem(QString::number(baud));
        m_baud->setCurrentText(QString::number(settings.BaudRate));
        form->addRow(QStringLiteral("Speed (baud):"), m_baud);
        m_parity = new QComboBox(this);
        m_parity->setObjectName(QStringLiteral("parityBox"));
        m_parity->addItems({QStringLiteral("N"), QStringLiteral("E"), QStringLiteral("O")});
        const QString parity = QString(settings.Parity.toUpper());
        if (m_parity->findText(parity) < 0)
            m_parity->addItem(parity);
        m_parity->setCurrentText(parity);
        form->addRow(QStringLiteral("Parity:"), m_parity);
    } else {
        m_host = new QLineEdit(settings.IpAddress, this);
        m_host->setObjectName(QStringLiteral("hostEdit"));
        form->addRow(QStringLiteral("Address:"), m_host);
        m_tcpPort = new QLineEdit(settings.TcpPort, this);
        m_tcpPort->setObjectName(QStringLiteral("tcpPortEdit"));
        form->addRow(QStringLiteral("Port:"), m_tcpPort);
    }
    // Data and stop bits, and the pause between frames, stay those of the command line.
    m_lastRequest = BusScanRequest::fromSettings(settings, {});

    m_common = new QCheckBox(QStringLiteral("Try the common settings as well (9600, 19200, 38400 baud; parity N, E, O)"),
                             this);
    m_common->setObjectName(QStringLiteral("commonBox"));
    m_common->setEnabled(m_rtu); // a gateway's serial settings are its own
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progressBar"));
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_found = new QListWidget(this);
    m_found->setObjectName(QStringLiteral("foundList"));
    m_found->setMinimumSize(560, 160);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_status->setWordWrap(true);

    m_scanButton = new QPushButton(QStringLiteral("Scan"), this);
    m_scanButton->setObjectName(QStringLiteral("scanButton"));
    m_scanButton->setDefault(true);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_logButton = new QPushButton(QStringLiteral("Log these meters"), this);
    m_logButton->setObjectName(QStringLiteral("logButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_scanButton);
    buttons->addStretch(1);
    buttons->addWidget(m_logButton);
    buttons->addWidget(m_cancelButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_common);
    layout->addWidget(m_progress);
    layout->addWidget(m_found, 1);
    layout->addWidget(m_status);
    layout->addLayout(buttons);

    connect(m_scanButton, &QPushButton::clicked, this, &FindMetersDialog::startScan);
    connect(m_cancelButton, &QPushButton::clicked, this, &FindMetersDialog::onCancelClicked);
    connect(m_logButton, &QPushButton::clicked, this, &FindMetersDialog::onLogClicked);
    connect(m_scan, &BusScan::progress, this, &FindMetersDialog::onProgress);
    connect(m_scan, &BusScan::found, this, &FindMetersDialog::onFound);
    connect(m_scan, &BusScan::notice, this, [this](const QString& text) { m_status->setText(text); });
    connect(m_scan, &BusScan::finished, this, &FindMetersDialog::onFinished);
    updateButtons();
}

FindMetersDialog::~FindMetersDialog() = default; // the scan (a child) cancels and waits for its thread

void FindMetersDialog::setLinePolling(bool polling)
{
    m_polling = polling;
    if (polling && m_scan->isRunning())
        m_scan->cancel();
    if (polling)
        m_status->setText(pollingText());
    else if (m_status->text() == pollingText())
        m_status->clear(); // the line stopped: Scan is open again
    updateButtons();
}

BusScanRequest FindMetersDialog::lineFromFields(QString* error) const
{
    BusScanRequest r = m_lastRequest;
    r.rtu = m_rtu;
    const auto units = ParseMeterList(m_range->text(), m_rtu, error, QStringLiteral("scan"));
    if (!units) {
        // The list's own message, without the command line's option name.
        *error = error->section(QStringLiteral(": "), 1);
        return r;
    }
    r.units = *units;
    if (m_rtu) {
        r.serialPort = m_port->text().trimmed();
        r.line.baudRate = m_baud->currentText().toInt();
        r.line.parity = m_parity->currentText().at(0);
        r.tryCommonSettings = m_common->isChecked();
        if (r.serialPort.isEmpty())
            *error = QStringLiteral("No serial port given.");
        else if (r.line.baudRate <= 0)
            *error = QStringLiteral("No speed given.");
    } else {
        r.host = m_host->text().trimmed();
        r.port = m_tcpPort->text().trimmed();
        if (r.host.isEmpty() || r.port.isEmpty())
            *error = QStringLiteral("No address or port given.");
    }
    return r;
}

void FindMetersDialog::startScan()
{
    if (m_scan->isRunning())
        return;
    if (m_polling) {
        m_status->setText(pollingText());
        return;
    }
    QString error;
    const BusScanRequest request = lineFromFields(&error);
    if (!error.isEmpty()) {
        m_status->setText(error);
        return;
    }
    m_found->clear();
    m_lastRequest = request;
    const int passes = request.rtu && request.tryCommonSettings ? int(CommonScanSettings().size()) + 1 : 1;
    m_progress->setRange(0, int(request.units.size()) * passes);
    m_progress->setValue(0);
    if (!m_scan->start(request))
        return;
    m_status->setText(QStringLiteral("Scanning..."));
    updateButtons();
}

void FindMetersDialog::onProgress(const BusScanProgress& progress)
{
    m_progress->setRange(0, std::max(1, progress.total));
    m_progress->setValue(progress.done);
    m_status->setText(QStringLiteral("Probing %1 %2%3: %4 found")
                          .arg(m_rtu ? QStringLiteral("address") : QStringLiteral("unit"))
                          .arg(progress.unit)
                          .arg(m_rtu ? QStringLiteral(" at ") + progress.line.text() : QString())
                          .arg(progress.found));
}

void FindMetersDialog::onFound(const ScanFinding& finding)
{
    auto* item = new QListWidgetItem(ScanFindingText(finding, m_rtu, m_lastRequest.tryCommonSettings), m_found);
    item->setData(Qt::UserRole, int(finding.unit));
    updateButtons();
}

void FindMetersDialog::onFinished(const BusScanOutcome& outcome)
{
    const QString took = QStringLiteral("%1 s").arg(double(outcome.elapsedMs) / 1000.0, 0, 'f', 1);
    QString text;
    switch (outcome.end) {
    case BusScanOutcome::End::Completed:
        text = QStringLiteral("Scan done in %1: %2 found.").arg(took).arg(outcome.meters);
        break;
    case BusScanOutcome::End::Cancelled:
        text = QStringLiteral("Scan cancelled after %1: %2 found.").arg(took).arg(outcome.meters);
        break;
    case BusScanOutcome::End::LinkFailed:
        text = QStringLiteral("Scan ended: %1.").arg(outcome.error);
        break;
    }
    if (m_polling)
        text += QLatin1Char(' ') + pollingText();
    m_status->setText(text);
    updateButtons();
}

void FindMetersDialog::onCancelClicked()
{
    if (m_scan->isRunning()) {
        m_scan->cancel();
        return;
    }
    reject();
}

void FindMetersDialog::reject()
{
    m_scan->cancel();
    QDialog::reject();
}

void FindMetersDialog::onLogClicked()
{
    if (m_scan->isRunning())
        return;
    BusScanRequest line = m_lastRequest;
    line.units.clear();
    bool first = true;
    for (const ScanFinding& f : m_scan->findings()) {
        if (f.damaged)
            continue;
        if (first && line.rtu)
            line.line = f.line;
        first = false;
        if (!line.rtu || f.line == line.line)
            line.units.append(f.unit);
    }
    if (line.units.isEmpty())
        return;
    std::sort(line.units.begin(), line.units.end());
    line.tryCommonSettings = false;
    emit logMetersRequested(line);
    accept();
}

void FindMetersDialog::updateButtons()
{
    const bool running = m_scan->isRunning();
    const bool anyMeter = std::any_of(m_scan->findings().cbegin(), m_scan->findings().cend(),
                                      [](const ScanFinding& f) { return !f.damaged; });
    m_scanButton->setEnabled(!running && !m_polling);
    m_logButton->setEnabled(!running && !m_polling && anyMeter);
    m_range->setEnabled(!running);
    m_common->setEnabled(!running && m_rtu);
    for (QWidget* w : {static_cast<QWidget*>(m_port), static_cast<QWidget*>(m_baud), static_cast<QWidget*>(m_parity),
                       static_cast<QWidget*>(m_host), static_cast<QWidget*>(m_tcpPort)})
        if (w)
            w->setEnabled(!running);
}

} // namespace kvtx
