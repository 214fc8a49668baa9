#include "history/gui/reportview.h"

#include "history/plot/reportpainter.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kvtx::history {

QStringList reportPeriods(const EnergyReport& energy)
{
    QSet<int> months; // year * 12 + month - 1
    const std::size_t meters = std::max<std::size_t>(1, energy.meters.size());
    for (int d = 0; d < energy.dayCount(); ++d) {
        bool any = false;
        for (std::size_t m = 0; m < meters && !any; ++m) {
            const std::size_t i = std::size_t(d) * meters + m;
            any = i < energy.days.size() && energy.days[i].samples > 0;
        }
        if (any) {
            const QDate day = energy.firstDay.addDays(d);
            months.insert(day.year() * 12 + day.month() - 1);
        }
    }
    QList<int> sorted(months.begin(), months.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList out;
    QList<int> years;
    for (int m : sorted) {
        out << QStringLiteral("%1-%2")
                   .arg(m / 12, 4, 10, QLatin1Char('0'))
                   .arg(m % 12 + 1, 2, 10, QLatin1Char('0'));
        if (years.isEmpty() || years.back() != m / 12)
            years << m / 12;
    }
    for (int y : years)
        out << QString::number(y);
    return out;
}

ReportPage::ReportPage(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ReportPage::setReport(const MeterReport* report, const QString& note)
{
    m_report = report;
    m_note = report ? QString() : note;
    m_cache = QImage();
    update();
}

void ReportPage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Mid));
    if (!m_report) {
        p.fillRect(rect(), Qt::white);
        p.setPen(Qt::darkGray);
        p.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                   m_note);
        return;
    }
    // The page is drawn once per size and report; scrolling only copies it.
    const qreal dpr = devicePixelRatioF();
    const QSize want = (QSizeF(size()) * dpr).toSize();
    if (m_cache.size() != want) {
        m_cache = renderReportPage(*m_report, want.width());
        m_cache.setDevicePixelRatio(dpr);
    }
    p.drawImage(QPointF(0, 0), m_cache);
}

ReportView::ReportView(QWidget* parent) : QWidget(parent)
{
    m_periodBox = new QComboBox;
    m_periodBox->setObjectName(QStringLiteral("reportPeriod"));
    m_periodBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_periodBox->setMinimumContentsLength(14);
    m_meterBox = new QComboBox;
    m_meterBox->setObjectName(QStringLiteral("reportMeter"));
    m_meterBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_meterBox->setMinimumContentsLength(22);
    m_intervalBox = new QComboBox;
    m_intervalBox->setObjectName(QStringLiteral("reportInterval"));
    for (int minutes : {15, 30, 60})
        m_intervalBox->addItem(QStringLiteral("%1 min").arg(minutes), minutes);
    m_voltage = new QDoubleSpinBox;
    m_voltage->setObjectName(QStringLiteral("reportVoltage"));
    m_voltage->setRange(50, 1000);
    m_voltage->setDecimals(0);
    m_voltage->setSuffix(QStringLiteral(" V"));
    m_voltage->setValue(230);
    m_voltage->setKeyboardTracking(false); // one build per value typed, not per digit
    m_tariffLabel = new QLabel;
    m_tariffLabel->setObjectName(QStringLiteral("reportTariffs"));

    auto* bar = new QHBoxLayout;
    auto addPair = [&](const QString& label, QWidget* w) {
        auto* l = new QLabel(label);
        l->setBuddy(w);
        bar->addWidget(l);
        bar->addWidget(w);
        bar->addSpacing(12);
    };
    addPair(QStringLiteral("&Period:"), m_periodBox);
    addPair(QStringLiteral("&Meter:"), m_meterBox);
    addPair(QStringLiteral("&Interval:"), m_intervalBox);
    addPair(QStringLiteral("&Nominal voltage:"), m_voltage);
    bar->addWidget(m_tariffLabel);
    bar->addStretch(1);

    m_page = new ReportPage;
    m_page->setObjectName(QStringLiteral("reportPage"));
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("reportScroll"));
    m_scroll->setWidget(m_page);
    m_scroll->setWidgetResizable(false);
    m_scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(bar);
    layout->addWidget(m_scroll, 1);

    setTariffs(TariffTable(), QString());
    connect(m_periodBox, &QComboBox::currentIndexChanged, this, &ReportView::choicesChanged);
    connect(m_intervalBox, &QComboBox::currentIndexChanged, this, &ReportView::choicesChanged);
    connect(m_voltage, &QDoubleSpinBox::valueChanged, this, &ReportView::choicesChanged);
    connect(m_meterBox, &QComboBox::currentIndexChanged, this, &ReportView::showChosen);
    showChosen();
}

ReportView::~ReportView()
{
    // A build cannot be stopped halfway; it ends on its own, bounded by the period's rows.
    if (m_builder) {
        m_builder->disconnect(this);
        m_builder->wait();
        delete m_builder;
    }
}

bool ReportView::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == m_scroll && e->type() == QEvent::Resize)
        fitPage();
    return QWidget::eventFilter(watched, e);
}

// The page as wide as the view, as high as A4 makes it; the view scrolls over its height.
void ReportView::fitPage()
{
    const int w = std::max(100, m_scroll->width() - 2 * m_scroll->frameWidth() -
                                    m_scroll->verticalScrollBar()->sizeHint().width());
    m_page->setFixedSize(w, int(std::lround(w * 297.0 / 210.0)));
}

void ReportView::setHistory(std::shared_ptr<const HistorySet> set, const QStringList& periods)
{
    m_set = std::move(set);
    m_built.reset();
    ++m_version;
    const QSignalBlocker blockPeriod(m_periodBox);
    const QSignalBlocker blockMeter(m_meterBox);
    m_periodBox->clear();
    for (const QString& p : periods) {
        const std::optional<ReportPeriod> r = parseReportPeriod(p);
        if (!r)
            continue;
        m_periodBox->addItem(r->year ? QStringLiteral("%1 (year)").arg(p) : r->text(), p);
    }
    // The latest month: what a report is asked for most.
    int latest = -1;
    for (int i = 0; i < m_periodBox->count(); ++i)
        if (m_periodBox->itemData(i).toString().size() == 7)
            latest = i;
    m_periodBox->setCurrentIndex(latest);
    m_meterBox->clear();
    for (int m = 0; m < (m_set ? m_set->meterCount() : 0); ++m)
        m_meterBox->addItem(meterLabel(m_set->meter(m)), m);
    m_meterBox->setCurrentIndex(m_meterBox->count() > 0 ? 0 : -1);
    choicesChanged();
}

void ReportView::setTariffs(const TariffTable& tariffs, const QString& name)
{
    m_tariffs = tariffs;
    ++m_version;
    m_tariffLabel->setText(name.isEmpty() ? QStringLiteral("Tariffs: one zone")
                                          : QStringLiteral("Tariffs: %1").arg(name));
    m_tariffLabel->setToolTip(QStringLiteral("File > Tariff File... chooses the tariff zones"));
    choicesChanged();
}

void ReportView::setActive(bool active)
{
    m_active = active;
    if (m_active && m_rebuild)
        startBuild();
}

bool ReportView::choosePeriod(const QString& period)
{
    const int i = m_periodBox->findData(period);
    if (i < 0)
        return false;
    m_periodBox->setCurrentIndex(i);
    return true;
}

void ReportView::chooseMeter(int meter)
{
    m_meterBox->setCurrentIndex(m_meterBox->findData(meter));
}

QString ReportView::period() const
{
    return m_periodBox->currentData().toString();
}

int ReportView::meter() const
{
    return m_meterBox->currentIndex() >= 0 ? m_meterBox->currentData().toInt() : -1;
}

QStringList ReportView::periods() const
{
    QStringList out;
    for (int i = 0; i < m_periodBox->count(); ++i)
        out << m_periodBox->itemData(i).toString();
    return out;
}

ReportOptions ReportView::options() const
{
    ReportOptions o;
    o.intervalMinutes = m_intervalBox->currentData().toInt();
    o.tariffs = m_tariffs;
    o.nominalVoltage = m_voltage->value();
    return o;
}

bool ReportView::builtMatches() const
{
    return m_built && m_built->version == m_version && m_built->period == period() &&
           m_built->options.intervalMinutes == m_intervalBox->currentData().toInt() &&
           m_built->options.nominalVoltage == m_voltage->value();
}

std::shared_ptr<const BuiltReports> ReportView::built() const
{
    return builtMatches() ? m_built : nullptr;
}

const MeterReport* ReportView::report() const
{
    if (!builtMatches() || !m_set || meter() < 0)
        return nullptr;
    const MeterKey& key = m_set->meter(meter());
    for (const MeterReport& r : m_built->reports)
        if (r.meter == key)
            return &r;
    return nullptr;
}

void ReportView::choicesChanged()
{
    if (builtMatches()) {
        showChosen();
        return;
    }
    m_rebuild = true;
    showChosen();
    if (m_active && !m_builder)
        startBuild();
}

void ReportView::startBuild()
{
    m_rebuild = false;
    const std::optional<ReportPeriod> chosen = parseReportPeriod(period());
    if (!m_set || !chosen)
        return;
    // The thread reads the set (kept alive by its copy of the pointer, and never changed) and
    // writes only its own BuiltReports; the view takes it after `finished`.
    auto work = std::make_shared<BuiltReports>();
    work->period = period();
    work->options = options();
    work->version = m_version;
    m_building = work;
    m_builder = QThread::create([set = m_set, work, p = *chosen] {
        try {
            work->reports = buildReports(set->rows(), set->meters(), p, work->options);
        } catch (const std::bad_alloc&) {
            work->reports.clear();
        }
    });
    connect(m_builder, &QThread::finished, this, &ReportView::finishBuild);
    m_builder->start();
    showChosen();
}

void ReportView::finishBuild()
{
    m_builder->wait();
    delete m_builder;
    m_builder = nullptr;
    m_built = std::move(m_building);
    if (m_rebuild && m_active)
        startBuild();
    showChosen();
}

void ReportView::showChosen()
{
    const MeterReport* r = report();
    QString note;
    if (!m_set || m_set->size() == 0)
        note = QStringLiteral("Open day files to see a report.");
    else if (period().isEmpty())
        note = QStringLiteral("Choose a period.");
    else if (m_builder || !builtMatches())
        note = QStringLiteral("Building the report ...");
    else if (!r)
        note = QStringLiteral("%1 has no samples in %2.")
                   .arg(m_meterBox->currentText(), m_periodBox->currentText());
    m_page->setReport(r, note);
    if (!m_builder)
        emit shown();
}

} // namespace kvtx::history
