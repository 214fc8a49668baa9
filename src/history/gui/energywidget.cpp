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
const char* const kUnits[4] = {"Wh", "Wh", "varh", "varh"};

} // namespace

EnergyWidget::EnergyWidget(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(110);
    setMouseTracking(true);
}

void EnergyWidget::setReport(EnergyReport report)
{
    m_report = std::move(report);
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
    const int days = m_report.dayCount();
    if (days == 0 || x < a.left() || x > a.right())
        return -1;
    const int i = int(double(x - a.left()) * double(days) / std::max(1, a.width()));
    return std::clamp(i, 0, days - 1);
}

QString EnergyWidget::dayText(int dayIndex) const
{
    if (dayIndex < 0 || dayIndex >= m_report.dayCount())
        return {};
    QStringList lines;
    const QDate day = m_report.firstDay.addDays(dayIndex);
    lines << day.toString(QStringLiteral("yyyy-MM-dd"));
    for (int m = 0; m < int(m_report.meters.size()); ++m) {
        const DayEnergy& d = m_report.at(dayIndex, m);
        QString line = meterLabel(m_report.meters[std::size_t(m)]) + QLatin1Char(':');
        if (d.samples == 0) {
            line += QStringLiteral(" no data");
        } else {
            for (int k = 0; k < 4; ++k)
                line += QStringLiteral("   %1 %2").arg(QLatin1String(kNames[k]),
                                                     d.known[std::size_t(k)] ? siText(d.value(k), kUnits[k])
                                                                             : QStringLiteral("-"));
            if (d.partial)
                line += QStringLiteral("   (partial)");
            if (d.reset)
                line += QStringLiteral("   (counter reset)");
        }
        lines << line;
    }
    const qint64 jd = day.toJulianDay();
    for (const UnassignedEnergy& u : m_report.unassigned) {
        if (julianDayOf(u.from) > jd || julianDayOf(u.to) < jd)
            continue;
        QString line = QStringLiteral("Not assigned to a day, %1 to %2, %3:")
                           .arg(isoText(u.from), isoText(u.to), meterLabel(m_report.meters[std::size_t(u.meter)]));
        for (int k = 0; k < 4; ++k)
            if (u.known[std::size_t(k)])
                line += QStringLiteral("   %1 %2").arg(QLatin1String(kNames[k]),
                                                     siText(double(u.hundredths[std::size_t(k)]) / 100.0, kUnits[k]));
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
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
    const int days = m_report.dayCount();
    const int meters = int(m_report.meters.size());
    if (days == 0 || meters == 0) {
        p.drawText(x + 12, 4 + fm.ascent(), QStringLiteral("Energy per day: no days loaded"));
        return;
    }
    // Active and reactive energy on scales of their own, each named with its unit.
    double top[2] = {0, 0};
    for (const DayEnergy& d : m_report.days)
        for (int k = 0; k < 4; ++k)
            if (d.known[std::size_t(k)])
                top[k / 2] = std::max(top[k / 2], std::fabs(d.value(k)));
    p.drawText(x + 12, 4 + fm.ascent(),
               QStringLiteral("Energy per day, top of scale: IAE, EAE %1; IRE, ERE %2")
                   .arg(siText(top[0], "Wh"), siText(top[1], "varh")));
    for (double& t : top)
        if (t <= 0)
            t = 1;
    const QRect a = barArea();
    const double dayWidth = double(a.width()) / double(days);
    const double meterWidth = dayWidth * 0.8 / meters;
    const double barWidth = std::max(1.0, meterWidth / 4);
    const int labelEvery = std::max(1, int(std::ceil((fm.horizontalAdvance(QStringLiteral("0000-00-00")) + 8) / dayWidth)));
    for (int i = 0; i < days; ++i) {
        const double left = a.left() + dayWidth * double(i);
        for (int m = 0; m < meters; ++m) {
            const DayEnergy& d = m_report.at(i, m);
            const double meterLeft = left + dayWidth * 0.1 + meterWidth * m;
            for (int k = 0; k < 4; ++k) {
                if (!d.known[std::size_t(k)])
                    continue;
                const double h = std::fabs(d.value(k)) / top[k / 2] * a.height();
                const QRectF bar(meterLeft + barWidth * k, a.bottom() + 1 - h, barWidth, h);
                if (d.partial)
                    p.fillRect(bar, QBrush(kColors[k], Qt::Dense4Pattern));
                else
                    p.fillRect(bar, kColors[k]);
            }
            if (d.reset)
                p.fillRect(QRectF(meterLeft, a.bottom() - 1, meterWidth, 3), Qt::red);
        }
        if (i % labelEvery == 0) {
            p.setPen(palette().color(QPalette::Text));
            p.drawText(QPointF(left + 2, a.bottom() + 2 + fm.ascent()),
                       m_report.firstDay.addDays(i).toString(labelEvery > 1 || dayWidth < 80
                                                                 ? QStringLiteral("MM-dd")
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
            QToolTip::showText(help->globalPos(), dayText(i), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(e);
}

} // namespace kvtx::history
