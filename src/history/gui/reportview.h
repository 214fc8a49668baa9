#pragma once

#include "history/dailyenergy.h"
#include "history/historyset.h"
#include "history/report.h"

#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QScrollArea;
class QThread;

namespace kvtx::history {

// The months with samples in `energy` ("2026-11"), then their years ("2026"), each in order:
// what a report can be asked for.
[[nodiscard]] QStringList reportPeriods(const EnergyReport& energy);

// The reports of every meter for one period and one set of options, as a build made them.
// Never changed once built; shared with an export that writes them.
struct BuiltReports
{
    QString period; // "2026-11" or "2026"
    ReportOptions options;
    int version = 0; // of the set and the tariffs they were built from (the view counts)
    std::vector<MeterReport> reports;
};

// Shows a report page scaled to the width of the view.
class ReportPage final : public QWidget
{
    Q_OBJECT
public:
    explicit ReportPage(QWidget* parent = nullptr);
    // The page shown; null shows `note` instead.
    void setReport(const MeterReport* report, const QString& note = {});
    [[nodiscard]] QString note() const { return m_note; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    const MeterReport* m_report = nullptr; // owned by the view's BuiltReports
    QString m_note;
    QImage m_cache; // the page at the widget's size, drawn again when either changes
};

// The report view: the page of one meter and one period, with the period, the meter, the
// interval length and the nominal voltage to choose above it. The reports of a period are built
// for every meter at once on a worker thread from the loaded set (which the thread keeps alive)
// and handed back by the thread's `finished`; choosing another meter only shows another page.
// Builds run while the view is active (its tab is shown), one at a time: a choice made during a
// build starts the next one when it ends.
class ReportView final : public QWidget
{
    Q_OBJECT
public:
    explicit ReportView(QWidget* parent = nullptr);
    ~ReportView() override; // waits for a build that is running

    // The set to report on and its periods (from reportPeriods()); the latest month is chosen.
    void setHistory(std::shared_ptr<const HistorySet> set, const QStringList& periods);
    void setTariffs(const TariffTable& tariffs, const QString& name);
    void setActive(bool active);

    // The choices: the period ("2026-11", "2026"; false when it is not offered) and the meter.
    bool choosePeriod(const QString& period);
    void chooseMeter(int meter);
    [[nodiscard]] QString period() const;
    [[nodiscard]] int meter() const;
    [[nodiscard]] QStringList periods() const;
    [[nodiscard]] ReportOptions options() const;

    // The reports built for the current choices; null while they are being built or never were.
    [[nodiscard]] std::shared_ptr<const BuiltReports> built() const;
    // The page shown: the chosen meter's report, or null (then the page says why).
    [[nodiscard]] const MeterReport* report() const;
    [[nodiscard]] bool isBuilding() const { return m_builder != nullptr; }
    [[nodiscard]] ReportPage* page() const { return m_page; }

signals:
    // What the page shows changed: a build ended, or another meter was chosen.
    void shown();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void fitPage();
    void choicesChanged();
    void startBuild();
    void finishBuild();
    void showChosen();
    [[nodiscard]] bool builtMatches() const;

    std::shared_ptr<const HistorySet> m_set;
    TariffTable m_tariffs;
    int m_version = 0; // counts the sets and tariff tables given
    bool m_active = false;
    bool m_rebuild = false; // the choices changed while a build ran, or while inactive
    QComboBox* m_periodBox = nullptr;
    QComboBox* m_meterBox = nullptr;
    QComboBox* m_intervalBox = nullptr;
    QDoubleSpinBox* m_voltage = nullptr;
    QLabel* m_tariffLabel = nullptr;
    QScrollArea* m_scroll = nullptr;
    ReportPage* m_page = nullptr;
    QThread* m_builder = nullptr;
    // Written by the builder thread only, read after its `finished`.
    std::shared_ptr<BuiltReports> m_building;
    std::shared_ptr<const BuiltReports> m_built;
};

} // namespace kvtx::history
