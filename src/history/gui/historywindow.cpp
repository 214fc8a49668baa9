#include "history/gui/historywindow.h"

#include "history/csvexport.h"
#include "history/dailyenergy.h"
#include "history/gui/energywidget.h"
#include "history/gui/plotwidget.h"
#include "history/gui/reportview.h"
#include "history/loadprofile.h"
#include "history/plot/reportpainter.h"
#include "history/tariffs.h"

#include <QAction>
#include <QActionGroup>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

namespace kvtx::history {

HistoryWindow::HistoryWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("HistoryWindow"));
    setWindowTitle(QStringLiteral("KVTx History"));
    setAcceptDrops(true);

    m_plot = new PlotWidget;
    m_plot->setObjectName(QStringLiteral("plot"));
    m_energy = new EnergyWidget;
    m_energy->setObjectName(QStringLiteral("energy"));
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(m_plot);
    split->addWidget(m_energy);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    m_nothing = new QLabel;
    m_nothing->setObjectName(QStringLiteral("nothingToShow"));
    m_nothing->setAlignment(Qt::AlignCenter);
    m_nothing->setWordWrap(true);
    m_nothing->setMargin(20);
    m_reportView = new ReportView;
    m_reportView->setObjectName(QStringLiteral("report"));
    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("views"));
    m_tabs->setDocumentMode(true);
    m_tabs->addTab(split, QStringLiteral("Plot"));
    m_tabs->addTab(m_reportView, QStringLiteral("Report"));
    // The report is built only while its tab is shown.
    connect(m_tabs, &QTabWidget::currentChanged, this,
            [this](int index) { m_reportView->setActive(m_tabs->widget(index) == m_reportView); });
    m_centre = new QStackedWidget;
    m_centre->addWidget(m_tabs);
    m_centre->addWidget(m_nothing);
    setCentralWidget(m_centre);

    m_columns = new QTreeWidget;
    m_columns->setObjectName(QStringLiteral("columns"));
    m_columns->setHeaderHidden(true);
    auto* columnDock = new QDockWidget(QStringLiteral("Columns"), this);
    columnDock->setObjectName(QStringLiteral("columnDock"));
    columnDock->setWidget(m_columns);
    columnDock->setFeatures(QDockWidget::DockWidgetMovable);
    addDockWidget(Qt::LeftDockWidgetArea, columnDock);
    buildColumnTree();

    m_messages = new QPlainTextEdit;
    m_messages->setObjectName(QStringLiteral("messages"));
    m_messages->setReadOnly(true);
    m_messageDock = new QDockWidget(QStringLiteral("Lines that could not be read"), this);
    m_messageDock->setObjectName(QStringLiteral("messageDock"));
    m_messageDock->setWidget(m_messages);
    addDockWidget(Qt::BottomDockWidgetArea, m_messageDock);
    m_messageDock->hide();

    m_hover = new QLabel;
    m_hover->setObjectName(QStringLiteral("hover"));
    statusBar()->addWidget(m_hover, 1);
    // What is loaded stays in sight at the right; a passing message would hide the readout.
    m_summary = new QLabel;
    m_summary->setObjectName(QStringLiteral("summary"));
    statusBar()->addPermanentWidget(m_summary);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"));
    m_cancelButton->setObjectName(QStringLiteral("cancelLoad"));
    m_cancelButton->hide();
    statusBar()->addPermanentWidget(m_cancelButton);
    connect(m_cancelButton, &QPushButton::clicked, this, &HistoryWindow::cancelLoad);
    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, &HistoryWindow::showProgress);
    connect(m_plot, &PlotWidget::hoverChanged, m_hover, &QLabel::setText);
    m_options.fallbackOrder = dateOrderOfLocale(QLocale::system());
    buildMenus();
    resize(1100, 700);
    m_plot->setFocus();
}

HistoryWindow::~HistoryWindow()
{
    // A load stops after the file each of its threads is reading; an export after its block.
    if (m_loader) {
        m_control->cancel = true;
        m_loader->disconnect(this);
        m_loader->wait();
        delete m_loader;
    }
    if (m_exporter) {
        m_export->cancel = true;
        m_exporter->disconnect(this);
        m_exporter->wait();
        delete m_exporter;
    }
}

void HistoryWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("&Open Files..."), QKeySequence::Open, this, &HistoryWindow::openFilesDialog);
    file->addAction(QStringLiteral("Open &Folder..."), QKeySequence(Qt::CTRL | Qt::Key_D), this,
                    &HistoryWindow::openFolderDialog);
    file->addAction(QStringLiteral("&Reload"), QKeySequence::Refresh, this, [this] { startLoad(m_inputs); });
    file->addAction(QStringLiteral("&Cancel Loading"), QKeySequence(Qt::Key_Escape), this, &HistoryWindow::cancelLoad);
    file->addSeparator();
    file->addAction(QStringLiteral("Export &PNG..."), QKeySequence(Qt::CTRL | Qt::Key_P), this,
                    &HistoryWindow::exportPngDialog);
    file->addAction(QStringLiteral("Export &CSV..."), QKeySequence(Qt::CTRL | Qt::Key_E), this,
                    &HistoryWindow::exportCsvDialog);
    file->addAction(QStringLiteral("Export &Report (PDF)..."), this, &HistoryWindow::exportReportDialog);
    file->addAction(QStringLiteral("Export &Load Profile (CSV)..."), this,
                    &HistoryWindow::exportLoadProfileDialog);
    file->addSeparator();
    file->addAction(QStringLiteral("&Tariff File..."), this, &HistoryWindow::tariffFileDialog);
    file->addSeparator();
    file->addAction(QStringLiteral("E&xit"), QKeySequence::Quit, this, &QWidget::close);

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    view->addAction(QStringLiteral("&Plot"), QKeySequence(Qt::CTRL | Qt::Key_1), this,
                    [this] { showReport(false); });
    view->addAction(QStringLiteral("&Report"), QKeySequence(Qt::CTRL | Qt::Key_2), this,
                    [this] { showReport(true); });
    view->addSeparator();
    view->addAction(QStringLiteral("Zoom &In\t+"), this, [this] { m_plot->zoom(0.5, m_plot->width() / 2); });
    view->addAction(QStringLiteral("Zoom &Out\t-"), this, [this] { m_plot->zoom(2.0, m_plot->width() / 2); });
    view->addAction(QStringLiteral("Show &All\tHome"), this, [this] { m_plot->showAll(); });
    view->addAction(m_messageDock->toggleViewAction());
    // The order of day and month: as decided from the files, or one for all.
    QMenu* order = view->addMenu(QStringLiteral("&Date Order"));
    auto* orderGroup = new QActionGroup(this);
    auto addOrder = [&](const QString& text, std::optional<DateOrder> o) {
        QAction* a = order->addAction(text, this, [this, o] { setDateOrder(o); });
        a->setCheckable(true);
        a->setChecked(o == m_options.dateOrder);
        orderGroup->addAction(a);
        m_dateOrderActions << a;
    };
    addOrder(QStringLiteral("From the &Files"), std::nullopt);
    addOrder(QStringLiteral("&Day-Month-Year"), DateOrder::DMY);
    addOrder(QStringLiteral("&Month-Day-Year"), DateOrder::MDY);
    addOrder(QStringLiteral("&Year-Month-Day"), DateOrder::YMD);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(QStringLiteral("&Keys and Mouse"), this, [this] {
        QMessageBox::information(
            this, windowTitle(),
            QStringLiteral("Wheel or + and -: zoom around the pointer or the middle\n"
                           "Drag, Left and Right, Page Up and Page Down: move in time\n"
                           "Home or a double click: show everything\n"
                           "Hover: time and values of the nearest sample in the status bar\n"
                           "Drop day files or folders on the window to open them."));
    });
}

void HistoryWindow::buildColumnTree()
{
    m_updatingTree = true;
    std::array<QTreeWidgetItem*, ColumnGroupCount> groups{};
    for (int g = 0; g < ColumnGroupCount; ++g) {
        auto* item = new QTreeWidgetItem(m_columns, QStringList{groupTitle(ColumnGroup(g))});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
        item->setCheckState(0, Qt::Unchecked);
        groups[std::size_t(g)] = item;
    }
    for (int c = 0; c < ColumnCount; ++c) {
        const ColumnInfo& info = columnInfo(c);
        auto* item = new QTreeWidgetItem(groups[std::size_t(info.group)],
                                         QStringList{QStringLiteral("%1  %2").arg(QLatin1String(info.name),
                                                                                 QLatin1String(info.title))});
        item->setData(0, Qt::UserRole, c);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
        item->setForeground(0, columnColor(c));
    }
    m_columns->expandAll();
    m_updatingTree = false;
    setChosenColumns({int(Column::P0T), int(Column::S0T)});
    connect(m_columns, &QTreeWidget::itemChanged, this, &HistoryWindow::columnItemChanged);
}

std::vector<int> HistoryWindow::chosenColumns() const
{
    std::vector<int> out;
    for (int g = 0; g < m_columns->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = m_columns->topLevelItem(g);
        if (group == m_meterGroup)
            continue;
        for (int i = 0; i < group->childCount(); ++i)
            if (group->child(i)->checkState(0) == Qt::Checked)
                out.push_back(group->child(i)->data(0, Qt::UserRole).toInt());
    }
    // P0T first so that it is drawn on top, as in the live graph.
    std::stable_sort(out.begin(), out.end(), [](int a, int b) {
        return (a == int(Column::P0T)) > (b == int(Column::P0T));
    });
    return out;
}

void HistoryWindow::setChosenColumns(const std::vector<int>& columns)
{
    m_updatingTree = true;
    for (int g = 0; g < m_columns->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = m_columns->topLevelItem(g);
        if (group == m_meterGroup)
            continue;
        for (int i = 0; i < group->childCount(); ++i) {
            const int c = group->child(i)->data(0, Qt::UserRole).toInt();
            const bool on = std::find(columns.begin(), columns.end(), c) != columns.end();
            group->child(i)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        }
    }
    m_updatingTree = false;
    m_plot->setColumns(chosenColumns());
}

std::vector<int> HistoryWindow::chosenMeters() const
{
    std::vector<int> out;
    if (!m_meterGroup)
        return out;
    for (int i = 0; i < m_meterGroup->childCount(); ++i)
        if (m_meterGroup->child(i)->checkState(0) == Qt::Checked)
            out.push_back(m_meterGroup->child(i)->data(0, Qt::UserRole).toInt());
    return out;
}

// One entry per meter of the loaded set, all ticked, at the top of the tree.
void HistoryWindow::buildMeterTree()
{
    m_updatingTree = true;
    delete m_meterGroup;
    m_meterGroup = new QTreeWidgetItem(QStringList{QStringLiteral("Meters")});
    m_meterGroup->setFlags(m_meterGroup->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
    m_columns->insertTopLevelItem(0, m_meterGroup);
    for (int m = 0; m < (m_set ? m_set->meterCount() : 0); ++m) {
        auto* item = new QTreeWidgetItem(m_meterGroup, QStringList{meterLabel(m_set->meter(m))});
        item->setData(0, Qt::UserRole, m);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Checked);
    }
    m_meterGroup->setExpanded(true);
    m_updatingTree = false;
    m_plot->setMeters(chosenMeters());
}

void HistoryWindow::columnItemChanged(QTreeWidgetItem*)
{
    if (m_updatingTree)
        return;
    m_plot->setColumns(chosenColumns());
    m_plot->setMeters(chosenMeters());
}

QStringList HistoryWindow::messages() const
{
    return m_messages->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void HistoryWindow::openPaths(const QStringList& paths)
{
    startLoad(paths);
}

void HistoryWindow::setLoadOptions(const LoadOptions& options)
{
    m_options = options;
    const int checked = m_options.dateOrder ? int(*m_options.dateOrder) + 1 : 0;
    for (int i = 0; i < m_dateOrderActions.size(); ++i)
        m_dateOrderActions[i]->setChecked(i == checked);
    if (!m_inputs.isEmpty())
        startLoad(m_inputs);
}

void HistoryWindow::setDateOrder(std::optional<DateOrder> order)
{
    LoadOptions o = m_options;
    o.dateOrder = order;
    setLoadOptions(o);
}

void HistoryWindow::startLoad(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    if (m_loader) {
        // The newer request wins: the running load stops after its current file.
        m_pending = paths;
        m_havePending = true;
        m_control->cancel = true;
        return;
    }
    m_inputs = paths;
    m_result.reset();
    // The thread writes only m_result's new object; the window reads it after `finished`. The
    // control's atomics are the only thing both read while it runs.
    auto* work = new Loaded;
    m_result.reset(work);
    m_control = std::make_shared<LoadControl>();
    m_loader = QThread::create([paths, work, options = m_options, control = m_control] {
        work->result = loadPaths(paths, 0, options, control.get());
        if (work->result.cancelled || work->result.outOfMemory)
            return;
        try {
            work->energy = dailyEnergy(work->result.rows, work->result.meters);
            if (control->cancel)
                return;
            work->set = std::make_shared<HistorySet>(std::move(work->result.rows), work->result.meters);
        } catch (const std::bad_alloc&) {
            work->result.rows = SampleColumns();
            work->energy = EnergyReport();
            work->set.reset();
            work->result.outOfMemory = true;
            work->result.issues.push_back(
                {QString(), 0, QStringLiteral("not enough memory to show these files: nothing loaded (open fewer days)")});
        }
    });
    connect(m_loader, &QThread::finished, this, &HistoryWindow::finishLoad);
    m_cancelButton->show();
    showProgress();
    m_progressTimer->start();
    m_loader->start();
}

void HistoryWindow::showProgress()
{
    if (!m_control)
        return;
    const int total = m_control->filesTotal, read = m_control->filesRead;
    statusBar()->showMessage(total > 0 ? QStringLiteral("Reading file %1 of %2 ...").arg(read).arg(total)
                                       : QStringLiteral("Reading %1 ...").arg(m_inputs.join(QStringLiteral(", "))));
}

void HistoryWindow::cancelLoad()
{
    if (m_control)
        m_control->cancel = true;
    m_havePending = false;
}

void HistoryWindow::finishLoad()
{
    m_loader->wait();
    delete m_loader;
    m_loader = nullptr;
    m_progressTimer->stop();
    m_cancelButton->hide();
    const bool cancelled = m_control->cancel;
    m_control.reset();
    std::unique_ptr<Loaded> done = std::move(m_result);
    const LoadResult* result = &done->result;

    if (cancelled || !done->set) {
        // Stopped or refused: what was shown stays.
        if (!cancelled) {
            QStringList lines;
            for (const LoadIssue& i : result->issues)
                lines << i.toString();
            m_messages->setPlainText(lines.join(QLatin1Char('\n')));
            m_messageDock->setVisible(!lines.isEmpty());
        }
        statusBar()->showMessage(cancelled ? QStringLiteral("Loading cancelled") : QStringLiteral("Nothing loaded"),
                                 5000);
        emit loaded();
        if (m_havePending) {
            m_havePending = false;
            startLoad(m_pending);
        }
        return;
    }

    QStringList lines;
    for (const LoadIssue& i : result->issues)
        lines << i.toString();
    if (result->unreadableRows > 0)
        lines << QStringLiteral("%1 lines could not be read; the other samples are shown").arg(result->unreadableRows);
    m_messages->setPlainText(lines.join(QLatin1Char('\n')));
    m_messageDock->setVisible(!lines.isEmpty());

    m_plot->setHistory(nullptr);
    m_set = std::move(done->set);
    m_plot->setHistory(m_set.get());
    buildMeterTree();
    m_energy->setReport(std::move(done->energy));
    m_reportView->setHistory(m_set, reportPeriods(m_energy->report()));
    // Without a sample the plot would have no time to show (an empty axis at 1970): say why.
    if (m_set->size() == 0) {
        const QString noDayFiles = noDayFilesText(*result);
        m_nothing->setText(noDayFiles.isEmpty()
                               ? QStringLiteral("No samples read from %1 file(s)").arg(result->files)
                               : noDayFiles);
        m_centre->setCurrentWidget(m_nothing);
    } else {
        m_centre->setCurrentIndex(0);
    }

    QString title = QStringLiteral("KVTx History");
    if (!m_inputs.isEmpty())
        title += QStringLiteral(" - ") + QFileInfo(m_inputs.first()).fileName() +
                 (m_inputs.size() > 1 ? QStringLiteral(" ...") : QString());
    if (!result->unitTexts.isEmpty())
        title += QStringLiteral(" - ") + result->unitTexts.first();
    setWindowTitle(title);
    statusBar()->clearMessage();
    m_summary->setText(QStringLiteral("%1 samples of %2 meter(s) from %3 file(s), %4 day(s)%5%6")
                           .arg(m_set->size())
                           .arg(m_set->meterCount())
                           .arg(result->files)
                           .arg(m_energy->report().dayCount())
                           .arg(result->rowStride > 1 ? QStringLiteral(", one row in %1").arg(result->rowStride)
                                                      : QString())
                           .arg(result->unreadableRows > 0
                                    ? QStringLiteral(", %1 lines unreadable").arg(result->unreadableRows)
                                    : QString()));
    emit loaded();
    if (m_havePending) {
        m_havePending = false;
        startLoad(m_pending);
    }
}

void HistoryWindow::dragEnterEvent(QDragEnterEvent* e)
{
    if (e->mimeData()->hasUrls())
        e->acceptProposedAction();
}

void HistoryWindow::dropEvent(QDropEvent* e)
{
    if (openUrls(e->mimeData()->urls()))
        e->acceptProposedAction();
}

bool HistoryWindow::openUrls(const QList<QUrl>& urls)
{
    QStringList paths;
    for (const QUrl& url : urls)
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return false;
    startLoad(paths);
    return true;
}

void HistoryWindow::openFilesDialog()
{
    const QStringList files = QFileDialog::getOpenFileNames(
        this, QStringLiteral("Open day files"), m_inputs.isEmpty() ? QString() : m_inputs.first(),
        QStringLiteral("Day files (*.txt);;CSV export (*.csv);;All files (*)"));
    startLoad(files);
}

void HistoryWindow::openFolderDialog()
{
    const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Open a folder with day files"),
                                                          m_inputs.isEmpty() ? QString() : m_inputs.first());
    if (!dir.isEmpty())
        startLoad({dir});
}

bool HistoryWindow::exportPng(const QString& path, QString* error)
{
    const QImage image = m_plot->renderImage(m_plot->size());
    if (!image.save(path, "PNG")) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

void HistoryWindow::showReport(bool on)
{
    m_tabs->setCurrentWidget(on ? static_cast<QWidget*>(m_reportView) : m_tabs->widget(0));
}

bool HistoryWindow::startExport(const QString& path, const QString& what, ExportJob job,
                                void (HistoryWindow::*finished)(bool, const QString&), QString* error)
{
    if (m_exporter) {
        if (error)
            *error = QStringLiteral("an export is still being written");
        return false;
    }
    // The job reads only what it was given (the set, which nothing changes and which it keeps
    // alive, and copies of the options) and writes `outcome`, which the window reads after
    // `finished`; progress and cancelling go through the control's atomics.
    auto outcome = std::make_shared<QString>();
    m_export = std::make_shared<ExportControl>();
    m_exporter = QThread::create([job = std::move(job), outcome, path, control = m_export] {
        try {
            *outcome = job(*control);
        } catch (const std::bad_alloc&) {
            *outcome = QStringLiteral("cannot write %1: not enough memory").arg(path);
        }
        if (control->cancel && !outcome->isEmpty())
            *outcome = QStringLiteral("%1 not written: cancelled").arg(path);
    });

    // A progress dialog beside the window, which stays usable; it shows itself when the export
    // takes longer than half a second.
    auto* progress =
        new QProgressDialog(QStringLiteral("Writing %1 ...").arg(what), QStringLiteral("Cancel"), 0, 0, this);
    progress->setObjectName(QStringLiteral("exportProgress"));
    progress->setWindowTitle(windowTitle());
    progress->setWindowModality(Qt::NonModal);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(500);
    m_exportProgress = progress;
    connect(progress, &QProgressDialog::canceled, this, [control = m_export] { control->cancel = true; });
    auto* tick = new QTimer(progress);
    tick->setInterval(100);
    connect(tick, &QTimer::timeout, progress, [progress, control = m_export] {
        const int total = control->total;
        if (total > 0 && progress->maximum() != total)
            progress->setMaximum(total);
        if (total > 0)
            progress->setValue(std::min<int>(control->done, total));
    });
    tick->start();

    connect(m_exporter, &QThread::finished, this, [this, outcome, path, finished] {
        m_exporter->wait();
        delete m_exporter;
        m_exporter = nullptr;
        m_exportProgress->disconnect(this);
        delete m_exportProgress;
        m_exportProgress = nullptr;
        statusBar()->showMessage(outcome->isEmpty() ? QStringLiteral("Exported %1").arg(path) : *outcome,
                                 5000);
        emit(this->*finished)(outcome->isEmpty(), *outcome);
    });
    statusBar()->showMessage(QStringLiteral("Writing %1 ...").arg(path));
    m_exporter->start();
    return true;
}

bool HistoryWindow::exportCsv(const QString& path, QString* error)
{
    auto set = m_set;
    return startExport(
        path, QFileInfo(path).fileName(),
        [path, set](ExportControl& control) {
            static const SampleColumns none;
            QSaveFile f(path);
            QString why;
            const bool ok = f.open(QIODevice::WriteOnly) &&
                            writeCsv(set ? set->rows() : none, set ? set->meters() : std::vector<MeterKey>(),
                                     f, &why, &control.cancel) &&
                            f.commit();
            return ok ? QString()
                      : QStringLiteral("cannot write %1: %2")
                            .arg(path, why.isEmpty() ? f.errorString() : why);
        },
        &HistoryWindow::csvExported, error);
}

bool HistoryWindow::exportReportPdf(const QString& path, QString* error)
{
    const std::optional<ReportPeriod> period = parseReportPeriod(m_reportView->period());
    if (!m_set || m_set->size() == 0 || !period) {
        if (error)
            *error = QStringLiteral("nothing to report: open day files and choose a period");
        return false;
    }
    // The pages the report view has built for these choices, or built here.
    const std::shared_ptr<const BuiltReports> built = m_reportView->built();
    const ReportOptions options = m_reportView->options();
    auto set = m_set;
    return startExport(
        path, QFileInfo(path).fileName(),
        [path, set, built, p = *period, options](ExportControl& control) {
            // A month's pages are the view's reports; a year's add the pages of its months.
            std::vector<MeterReport> own;
            if (!built || p.year)
                own = reportPages(set->rows(), set->meters(), p, options);
            const std::vector<MeterReport>& reports = built && !p.year ? built->reports : own;
            if (control.cancel)
                return QStringLiteral("cancelled");
            QString why;
            const bool ok = writeReportPdf(reports, path, &why,
                                           [&control](int done, int total) { return control.step(done, total); });
            return ok ? QString() : QStringLiteral("cannot write %1: %2").arg(path, why);
        },
        &HistoryWindow::reportExported, error);
}

bool HistoryWindow::exportLoadProfile(const QString& path, QString* error)
{
    if (!m_set || m_set->size() == 0) {
        if (error)
            *error = QStringLiteral("nothing to export: open day files first");
        return false;
    }
    LoadProfileOptions options;
    options.minutes = m_reportView->options().intervalMinutes;
    options.layout = ProfileLayout::Long;
    if (const std::optional<ReportPeriod> p = parseReportPeriod(m_reportView->period())) {
        options.firstDay = p->firstDay;
        options.lastDay = p->lastDay;
    }
    auto set = m_set;
    return startExport(
        path, QFileInfo(path).fileName(),
        [path, set, options](ExportControl& control) {
            QSaveFile f(path);
            if (!f.open(QIODevice::WriteOnly))
                return QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
            QString why;
            const bool ok = writeLoadProfile(set->rows(), set->meters(), options, f, &why,
                                             [&control](int done, int total) { return control.step(done, total); });
            if (!ok || !f.commit())
                return QStringLiteral("cannot write %1: %2").arg(path, why.isEmpty() ? f.errorString() : why);
            return QString();
        },
        &HistoryWindow::loadProfileExported, error);
}

bool HistoryWindow::setTariffFile(const QString& path, QString* error)
{
    QString why;
    const std::optional<TariffTable> tariffs = readTariffFile(path, &why);
    if (!tariffs) {
        if (error)
            *error = why;
        return false;
    }
    m_tariffFile = path;
    m_reportView->setTariffs(*tariffs, QFileInfo(path).fileName());
    return true;
}

void HistoryWindow::exportPngDialog()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export the plot as PNG"),
                                                      QStringLiteral("history.png"),
                                                      QStringLiteral("PNG images (*.png)"));
    QString error;
    if (!path.isEmpty() && !exportPng(path, &error))
        QMessageBox::warning(this, windowTitle(), error);
}

void HistoryWindow::exportDialog(const QString& title, const QString& name, const QString& filter,
                                 bool (HistoryWindow::*start)(const QString&, QString*),
                                 void (HistoryWindow::*finished)(bool, const QString&))
{
    const QString path = QFileDialog::getSaveFileName(this, title, name, filter);
    QString error;
    if (path.isEmpty())
        return;
    if (!(this->*start)(path, &error)) {
        QMessageBox::warning(this, windowTitle(), error);
        return;
    }
    connect(this, finished, this, [this](bool ok, const QString& why) {
        if (!ok && !why.endsWith(QStringLiteral("cancelled")))
            QMessageBox::warning(this, windowTitle(), why);
    }, Qt::SingleShotConnection);
}

void HistoryWindow::exportCsvDialog()
{
    exportDialog(QStringLiteral("Export the samples as CSV"), QStringLiteral("history.csv"),
                 QStringLiteral("CSV files (*.csv)"), &HistoryWindow::exportCsv, &HistoryWindow::csvExported);
}

void HistoryWindow::exportReportDialog()
{
    const QString period = m_reportView->period();
    exportDialog(QStringLiteral("Export the report as PDF"),
                 QStringLiteral("report-%1.pdf").arg(period.isEmpty() ? QStringLiteral("history") : period),
                 QStringLiteral("PDF files (*.pdf)"), &HistoryWindow::exportReportPdf, &HistoryWindow::reportExported);
}

void HistoryWindow::exportLoadProfileDialog()
{
    const QString period = m_reportView->period();
    exportDialog(QStringLiteral("Export the load profile as CSV"),
                 QStringLiteral("load-profile-%1.csv").arg(period.isEmpty() ? QStringLiteral("all") : period),
                 QStringLiteral("CSV files (*.csv)"), &HistoryWindow::exportLoadProfile,
                 &HistoryWindow::loadProfileExported);
}

void HistoryWindow::tariffFileDialog()
{
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Tariff file for the reports"), m_tariffFile,
                                     QStringLiteral("Tariff files (*.ini *.txt);;All files (*)"));
    QString error;
    if (!path.isEmpty() && !setTariffFile(path, &error))
        QMessageBox::warning(this, windowTitle(), error);
}

} // namespace kvtx::history
