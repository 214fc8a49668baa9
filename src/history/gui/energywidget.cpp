#include "history/gui/energywidget.h"

#include "history/plot/plotpainter.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace kvtx::history {

namespace {

const QColor kColors[4] = {QColor(0x00, 0x80, 0x00), QColor(0xd0, 0x70, 0x00), QColor(0x20, 0x50, 0xc0),
                           QColor(0x90, 0x30, 0xa0)};
const char* const kNames[4] = {"IAE", "EAE", "IRE", "ERE"};

std::array<double, 4> valuesOf(const DayEnergy& d)
{
    return {d.importActive, d.exportActive, d.importReactive, d.exportReactive};
}

} // namespace

EnergyWidget::EnergyWidget(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(110);
    setMouseTracking(true);
}

void EnergyWidget::setDays(std::vector<DayEnergy> days)
{
    m_days = std::move(days);
    update();
}

QRect EnergyWidget::barArea() const
{
    const int line = fontMetrics().height();
    return rect().adjusted(6, line + 6, -6, -(line + 6));
}

int EnergyWidget::dayAt(int x) const
{
    const QRect a = barArea();
    if (m_days.empty() || x < a.left() || x > a.right())
        return -1;
    const int i = int(double(x - a.left()) * double(m_days.size()) / std::max(1, a.width()));
    return std::clamp(i, 0, int(m_days.size()) - 1);
}

QString EnergyWidget::dayText(const DayEnergy& d)
{
    return QStringLiteral("%1   IAE %2   EAE %3   IRE %4   ERE %5")
        .arg(d.day.toString(QStringLiteral("yyyy-MM-dd")), siText(d.importActive, "Wh"),
             siText(d.exportActive, "Wh"), siText(d.importReactive, "varh"), siText(d.exportReactive, "varh"));
}

void EnergyWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    const QFontMetrics fm = fontMetrics();
    // Legend.
    int x = 6;
    for (int k = 0; k < 4; ++k) {
        p.fillRect(QRect(x, 4 + fm.height() / 4, fm.height() / 2, fm.height() / 2), kColors[k]);
        x += fm.height() / 2 + 4;
        p.setPen(palette().color(QPalette::Text));
        p.drawText(x, 4 + fm.ascent(), QString::fromLatin1(kNames[k]));
        x += fm.horizontalAdvance(QString::fromLatin1(kNames[k])) + 12;
    }
    if (m_days.empty()) {
        p.drawText(x + 12, 4 + fm.ascent(), QStringLiteral("Energy per day: no days loaded"));
        return;
    }
    double top = 0;
    for (const DayEnergy& d : m_days)
        for (double v : valuesOf(d))
            if (std::isfinite(v))
                top = std::max(top, std::fabs(v));
    p.drawText(x + 12, 4 + fm.ascent(), QStringLiteral("Energy per day, top of scale %1").arg(siText(top, "Wh")));
    if (top <= 0)
        top = 1;
    const QRect a = barArea();
    const double dayWidth = double(a.width()) / double(m_days.size());
    const int labelEvery = std::max(1, int(std::ceil((fm.horizontalAdvance(QStringLiteral("0000-00-00")) + 8) / dayWidth)));
    for (std::size_t i = 0; i < m_days.size(); ++i) {
        const double left = a.left() + dayWidth * double(i);
        const double barWidth = std::max(1.0, dayWidth * 0.8 / 4);
        const std::array<double, 4> v = valuesOf(m_days[i]);
        for (int k = 0; k < 4; ++k) {
            const double h = std::isfinite(v[std::size_t(k)]) ? std::fabs(v[std::size_t(k)]) / top * a.height() : 0;
            p.fillRect(QRectF(left + dayWidth * 0.1 + barWidth * k, a.bottom() + 1 - h, barWidth, h), kColors[k]);
        }
        if (int(i) % labelEvery == 0) {
            p.setPen(palette().color(QPalette::Text));
            p.drawText(QPointF(left + 2, a.bottom() + 2 + fm.ascent()),
                       m_days[i].day.toString(labelEvery > 1 || dayWidth < 80 ? QStringLiteral("MM-dd")
                                                                              : QStringLiteral("yyyy-MM-dd")));
        }
    }
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(a.bottomLeft(), a.bottomRight());
}

bool EnergyWidget::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const int i = dayAt(help->pos().x());
        if (i >= 0)
            QToolTip::showText(help->globalPos(), dayText(m_days[std::size_t(i)]), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(e);
}

} // namespace kvtx::history
