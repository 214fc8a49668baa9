#pragma once

#include "line/busscan.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace kvtx {

struct Settings;

// File > Find Meters...: the range and the line settings (from the command line, editable), a
// choice to try the common settings as well, a progress bar, Cancel, and the meters listed as
// they are found. It only shows a BusScan and forwards clicks: the scan runs on its own thread.
// "Log these meters" emits logMetersRequested() with the line and the addresses found on it and
// closes the dialog; the window starts the line. While the window's line (or meter) is polling
// (setLinePolling) the dialog refuses to scan and says why.
class FindMetersDialog final : public QDialog
{
    Q_OBJECT
public:
    // The settings are read here only: the range 1-247 and the line of the command line.
    explicit FindMetersDialog(const Settings& settings, QWidget* parent = nullptr);
    ~FindMetersDialog() override;

    // The window's line (or meter) is polling: no scan starts, and one under way is cancelled.
    void setLinePolling(bool polling);
    [[nodiscard]] bool linePolling() const { return m_polling; }
    [[nodiscard]] bool scanning() const { return m_scan->isRunning(); }
    [[nodiscard]] const BusScan& scan() const { return *m_scan; }

public slots:
    // The Scan button: reads the fields and starts; a wrong range or a polling line is said in
    // the status line instead.
    void startScan();

signals:
    // "Log these meters": the line the meters answered on (with their settings when several were
    // tried: those of the first meter found, and the meters found with them) and, in `units`,
    // their addresses in ascending order.
    void logMetersRequested(const kvtx::BusScanRequest& line);

protected:
    void reject() override; // Escape or the close button: a running scan is cancelled first

private:
    void onProgress(const BusScanProgress& progress);
    void onFound(const ScanFinding& finding);
    void onFinished(const BusScanOutcome& outcome);
    void onCancelClicked();
    void onLogClicked();
    void updateButtons();
    [[nodiscard]] BusScanRequest lineFromFields(QString* error) const;

    BusScan* m_scan;
    const bool m_rtu;
    BusScanRequest m_lastRequest; // of the scan under way or the last one
    bool m_polling = false;

    QLineEdit* m_range;
    QLineEdit* m_port = nullptr;     // RTU: the serial port
    QComboBox* m_baud = nullptr;
    QComboBox* m_parity = nullptr;
    QLineEdit* m_host = nullptr;     // TCP: address and port
    QLineEdit* m_tcpPort = nullptr;
    QCheckBox* m_common;
    QProgressBar* m_progress;
    QListWidget* m_found;
    QLabel* m_status;
    QPushButton* m_scanButton;
    QPushButton* m_cancelButton;
    QPushButton* m_logButton;
};

} // namespace kvtx
