#pragma once

#include "history/dailyenergy.h"

#include <QWidget>

namespace kvtx::history {

// Bars of the energy of each day and meter: imported and exported active energy on one scale
// (Wh), imported and exported reactive energy on a scale of their own (varh), side by side per
// meter within each day's slot. Every day from the first to the last has its slot, an empty
// one when nothing was recorded. A partial day's bars are hatched, a day with a counter reset
// is underlined in red. Hovering a day shows its figures as a tool tip.
class EnergyWidget final : public QWidget
{
    Q_OBJECT
public:
    explicit EnergyWidget(QWidget* parent = nullptr);
    void setReport(EnergyReport report);
    [[nodiscard]] const EnergyReport& report() const { return m_report; }
    // The day slot under pixel x, or -1.
    [[nodiscard]] int dayAt(int x) const;
    // The figures of one day of every meter, one line each, and the amounts not assigned to a
    // day that touch it.
    [[nodiscard]] QString dayText(int dayIndex) const;

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;

private:
    [[nodiscard]] QRect barArea() const;
    EnergyReport m_report;
};

} // namespace kvtx::history
