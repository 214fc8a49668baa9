#pragma once

#include "history/dailyenergy.h"
#include "history/historyloader.h"
#include "history/historyset.h"

#include <QMainWindow>

#include <atomic>
#include <functional>
#include <memory>

class QAction;
class QDockWidget;
class QLabel;
class QPlainTextEdit;
class QProgressDialog;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QThread;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;

namespace kvtx::history {

class EnergyWidget;
class PlotWidget;
class ReportView;

// The window of kvtx-history: the plot with the energy bars and, on a tab beside it, the report
// page; the column choice and the messages about what could not be read. Loading, building
// reports and exporting run on threads of their own; the window only shows.
class HistoryWindow final : public QMainWindow
{
    Q_OBJECT
public:
    explicit HistoryWindow(QWidget* parent = nullptr);
    ~HistoryWindow() override;

    // Reads these files and folders instead of what is shown now (in the background).
    void openPaths(const QStringList& paths);
    // How files are read from now on (the order of day and month); reloads what is shown.
    void setLoadOptions(const LoadOptions& options);
    [[nodiscard]] const LoadOptions& loadOptions() const { return m_options; }
    // The order of day and month: given, or (nullopt) decided per folder.
    void setDateOrder(std::optional<DateOrder> order);
    // Opens the local files and folders among dropped URLs; false when there are none.
    bool openUrls(const QList<QUrl>& urls);
    [[nodiscard]] bool isLoading() const { return m_loader != nullptr; }
    [[nodiscard]] const HistorySet* history() const { return m_set.get(); }
    [[nodiscard]] PlotWidget* plot() const { return m_plot; }
    [[nodiscard]] EnergyWidget* energy() const { return m_energy; }
    [[nodiscard]] ReportView* reportView() const { return m_reportView; }
    // Shows the report tab (true) or the plot (false).
    void showReport(bool on);
    [[nodiscard]] QStringList messages() const;
    // The columns ticked in the column tree.
    [[nodiscard]] std::vector<int> chosenColumns() const;
    void setChosenColumns(const std::vector<int>& columns);
    // The meters ticked in the tree's "Meters" group (all of them after a load).
    [[nodiscard]] std::vector<int> chosenMeters() const;

    bool exportPng(const QString& path, QString* error = nullptr);
    // Starts writing all samples as CSV on a thread of its own; csvExported tells the end.
    // False (with `error`) when an export is still running.
    bool exportCsv(const QString& path, QString* error = nullptr);
    // The report of the period chosen in the report view for every meter, one page each, as a
    // PDF; the load profile of that period (every day without one) as CSV in the long layout.
    // Both are written on the export thread with a progress dialog; reportExported and
    // loadProfileExported tell the end. False (with `error`) when an export is still running or
    // there is nothing to write.
    bool exportReportPdf(const QString& path, QString* error = nullptr);
    bool exportLoadProfile(const QString& path, QString* error = nullptr);
    [[nodiscard]] bool isExporting() const { return m_exporter != nullptr; }
    // Reads a tariff file for the reports (kept for this session); false with `error` when it
    // cannot be read, and the tariffs in use stay.
    bool setTariffFile(const QString& path, QString* error = nullptr);
    [[nodiscard]] QString tariffFile() const { return m_tariffFile; }
    // Stops the load under way after the file it is reading; what is shown stays.
    void cancelLoad();

signals:
    // A load ended: done, cancelled or refused (the set is replaced only when done).
    void loaded();
    void csvExported(bool ok, const QString& error);
    void reportExported(bool ok, const QString& error);
    void loadProfileExported(bool ok, const QString& error);

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void buildMenus();
    void buildColumnTree();
    void buildMeterTree();
    void startLoad(const QStringList& paths);
    void finishLoad();
    void showProgress();
    void columnItemChanged(QTreeWidgetItem* item);
    void openFilesDialog();
    void openFolderDialog();
    void exportPngDialog();
    void exportCsvDialog();
    void exportReportDialog();
    void exportLoadProfileDialog();
    // Asks where to write, starts the export and warns when it fails.
    void exportDialog(const QString& title, const QString& name, const QString& filter,
                      bool (HistoryWindow::*start)(const QString&, QString*),
                      void (HistoryWindow::*finished)(bool, const QString&));
    void tariffFileDialog();
    // What an export thread and the window share: atomics only. The window sets `cancel` (the
    // progress dialog's Cancel, or closing); the thread counts the steps it has done.
    struct ExportControl
    {
        std::atomic<bool> cancel{false};
        std::atomic<int> done{0};
        std::atomic<int> total{0};
        // A writer's progress callback: counts the step, false once cancelled.
        bool step(int stepsDone, int stepsTotal)
        {
            total = stepsTotal;
            done = stepsDone;
            return !cancel;
        }
    };
    // Runs `job` on the export thread; it returns an empty text when the file is written, else
    // why not. `finished` is emitted with the outcome when the thread has ended.
    using ExportJob = std::function<QString(ExportControl&)>;
    bool startExport(const QString& path, const QString& what, ExportJob job,
                     void (HistoryWindow::*finished)(bool, const QString&), QString* error);

    // Shared with a running CSV export, which keeps it alive; never changed once built.
    std::shared_ptr<const HistorySet> m_set;
    PlotWidget* m_plot = nullptr;
    EnergyWidget* m_energy = nullptr;
    // The plot with the energy bars, or in their place m_nothing: what a load without samples
    // found (no day files in the folders, or none with a readable row).
    QStackedWidget* m_centre = nullptr;
    QLabel* m_nothing = nullptr;
    QTreeWidget* m_columns = nullptr;
    QPlainTextEdit* m_messages = nullptr;
    QDockWidget* m_messageDock = nullptr;
    QLabel* m_hover = nullptr;
    QLabel* m_summary = nullptr;
    QThread* m_loader = nullptr;
    std::shared_ptr<LoadControl> m_control; // shared with the loader thread: atomics only
    QThread* m_exporter = nullptr;
    std::shared_ptr<ExportControl> m_export; // shared with the export thread
    QProgressDialog* m_exportProgress = nullptr;
    QTabWidget* m_tabs = nullptr;
    ReportView* m_reportView = nullptr;
    QString m_tariffFile;
    QPushButton* m_cancelButton = nullptr;
    QTimer* m_progressTimer = nullptr;
    // What the loader thread makes: the files read, the set built from them with its index and
    // the energy per day. Written by the loader thread only, read after it finished.
    struct Loaded
    {
        LoadResult result;
        std::shared_ptr<const HistorySet> set;
        EnergyReport energy;
    };
    std::unique_ptr<Loaded> m_result;
    QTreeWidgetItem* m_meterGroup = nullptr;
    QStringList m_pending;                // asked for while a load was running
    bool m_havePending = false;
    QStringList m_inputs;
    LoadOptions m_options;
    QList<QAction*> m_dateOrderActions; // from the files, then each DateOrder
    bool m_updatingTree = false;
};

} // namespace kvtx::history
