#pragma once

#include "history/dailyenergy.h"
#include "history/historyloader.h"
#include "history/historyset.h"

#include <QMainWindow>

#include <atomic>
#include <memory>

class QAction;
class QDockWidget;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QThread;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;

namespace kvtx::history {

class EnergyWidget;
class PlotWidget;

// The window of kvtx-history: the plot, the energy bars, the column choice and the messages
// about what could not be read. Loading runs on a worker thread; the window only shows.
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
    [[nodiscard]] bool isExporting() const { return m_exporter != nullptr; }
    // Stops the load under way after the file it is reading; what is shown stays.
    void cancelLoad();

signals:
    // A load ended: done, cancelled or refused (the set is replaced only when done).
    void loaded();
    void csvExported(bool ok, const QString& error);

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
    std::shared_ptr<std::atomic<bool>> m_exportCancel; // set when the window closes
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
