#pragma once

#include "history/dailyenergy.h"

#include <QWidget>

namespace kvtx::history {

// Bars of the energy of each day: imported and exported active energy, imported and exported
// reactive energy, side by side per day. Hovering a day shows its figures as a tool tip.
class EnergyWidget final : public QWidget
{
    Q_OBJECT
public:
    explicit EnergyWidget(QWidget* parent = nullptr);
    void setDays(std::vector<DayEnergy> days);
    [[nodiscard]] const std::vector<DayEnergy>& days() const { return m_days; }
    // The day under pixel x, or -1.
    [[nodiscard]] int dayAt(int x) const;
    [[nodiscard]] static QString dayText(const DayEnergy& d);

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;

private:
    [[nodiscard]] QRect barArea() const;
    std::vector<DayEnergy> m_days;
};

} // namespace kvtx::history
