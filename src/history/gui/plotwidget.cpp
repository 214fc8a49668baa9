#include "history/gui/plotwidget.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kvtx::history {

namespace {
constexpr WallMs kMinSpan = 10000; // ten seconds across the plot at most zoom
}

QString readoutText(const HistorySet& set, std::size_t index, const std::vector<int>& columns)
{
    if (index >= set.size())
        return {};
    QString text = isoText(set.rows().times[index]).replace(QLatin1Char('T'), QLatin1Char(' '));
    if (set.meterCount() > 1 && index < set.rows().meters.size())
        text += QStringLiteral("  %1").arg(meterLabel(set.meter(set.rows().meters[index])));
    else
        text += QStringLiteral("  Dev:%1").arg(set.rows().devices[index]);
    for (int c : columns) {
        const double v = set.rows().column(c)[index];
        text += QStringLiteral("  %1 %2").arg(QLatin1String(columnInfo(c).name), siText(v, columnInfo(c).unit));
    }
    return text;
}

PlotWidget::PlotWidget(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setCursor(Qt::CrossCursor);
    setMinimumSize(300, 150);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_style.background = palette().color(QPalette::Base);
    m_style.text = palette().color(QPalette::Text);
    m_style.font = font();
    m_view.columns = {int(Column::P0T), int(Column::S0T)};
}

void PlotWidget::setHistory(const HistorySet* set)
{
    m_set = set;
    m_frame = QImage(); // a new set may lie where the old one was
    m_hoverX = -1;
    m_hoverText.clear();
    showAll();
}

void PlotWidget::setColumns(std::vector<int> columns)
{
    m_view.columns = std::move(columns);
    if (m_hoverX >= 0)
        updateHover(m_hoverX);
    update();
}

void PlotWidget::setMeters(std::vector<int> meters)
{
    m_view.meters = std::move(meters);
    if (m_hoverX >= 0)
        updateHover(m_hoverX);
    update();
}

void PlotWidget::showAll()
{
    const PlotView whole = m_set ? wholeView(*m_set, m_view.columns) : PlotView{};
    m_view.t0 = whole.t0;
    m_view.t1 = whole.t1;
    emit viewChanged();
    update();
}

void PlotWidget::setTimeRange(WallMs t0, WallMs t1)
{
    m_view.t0 = t0;
    m_view.t1 = std::max(t1, t0 + 1);
    clampView();
    emit viewChanged();
    update();
}

void PlotWidget::clampView()
{
    if (!m_set || m_set->empty())
        return;
    const PlotView whole = wholeView(*m_set, {});
    const WallMs maxSpan = (whole.t1 - whole.t0) * 2;
    WallMs span = std::clamp(m_view.t1 - m_view.t0, kMinSpan, std::max(maxSpan, kMinSpan));
    // Keep some of the data in sight.
    WallMs t0 = std::clamp(m_view.t0, whole.t0 - span * 9 / 10, whole.t1 - span / 10);
    m_view.t0 = t0;
    m_view.t1 = t0 + span;
}

WallMs PlotWidget::timeAt(int x) const
{
    const QRect area = plotArea(rect(), m_style.font);
    const double f = double(x - area.left()) / std::max(1, area.width());
    return m_view.t0 + WallMs(std::llround(f * double(m_view.t1 - m_view.t0)));
}

void PlotWidget::zoom(double factor, int x)
{
    const WallMs anchor = timeAt(x);
    const double left = double(anchor - m_view.t0) * factor;
    const double right = double(m_view.t1 - anchor) * factor;
    setTimeRange(anchor - WallMs(std::llround(left)), anchor + WallMs(std::llround(right)));
}

void PlotWidget::pan(double fraction)
{
    const auto shift = WallMs(std::llround(double(m_view.t1 - m_view.t0) * fraction));
    setTimeRange(m_view.t0 + shift, m_view.t1 + shift);
}

QImage PlotWidget::renderImage(QSize size) const
{
    static const HistorySet empty;
    return renderPlot(m_set ? *m_set : empty, m_view, size, m_style);
}

void PlotWidget::paintEvent(QPaintEvent*)
{
    static const HistorySet empty;
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (m_frame.size() != pixels || m_frame.devicePixelRatio() != dpr || m_frameSet != m_set ||
        m_frameView.t0 != m_view.t0 || m_frameView.t1 != m_view.t1 || m_frameView.columns != m_view.columns ||
        m_frameView.meters != m_view.meters) {
        // Drawn into an image of our own: the curves go straight into its pixels.
        if (m_frame.size() != pixels)
            m_frame = QImage(pixels, QImage::Format_RGB32);
        m_frame.setDevicePixelRatio(dpr);
        QPainter framePainter(&m_frame);
        paintPlot(framePainter, rect(), m_set ? *m_set : empty, m_view, m_style);
        m_frameSet = m_set;
        m_frameView = m_view;
    }
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), m_frame);
    if (m_set && m_hoverX >= 0 && m_hoverIndex < m_set->size()) {
        const QRect area = plotArea(rect(), m_style.font);
        const double x = area.left() + double(m_set->rows().times[m_hoverIndex] - m_view.t0) * area.width() /
                                           double(m_view.t1 - m_view.t0);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DashLine));
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    }
}

void PlotWidget::updateHover(int x)
{
    m_hoverX = x;
    QString text;
    if (m_set && !m_set->empty()) {
        const WallMs t = timeAt(x);
        // The nearest sample of the meters shown.
        std::size_t i = m_set->size();
        std::vector<int> meters = m_view.meters;
        if (meters.empty())
            for (int m = 0; m < m_set->meterCount(); ++m)
                meters.push_back(m);
        for (int m : meters) {
            const std::size_t j = m_set->nearest(m, t);
            if (j < m_set->size() &&
                (i == m_set->size() || std::llabs(m_set->rows().times[j] - t) < std::llabs(m_set->rows().times[i] - t)))
                i = j;
        }
        // Only a sample near the pointer (within a few pixels) counts; in a gap, nothing.
        const WallMs tolerance = std::max<WallMs>(m_set->gapThreshold(), (m_view.t1 - m_view.t0) / 100);
        if (i < m_set->size() && std::llabs(m_set->rows().times[i] - t) <= tolerance) {
            m_hoverIndex = i;
            text = readoutText(*m_set, i, m_view.columns);
        } else {
            m_hoverIndex = m_set->size();
        }
    }
    if (text != m_hoverText) {
        m_hoverText = text;
        emit hoverChanged(text);
    }
    update();
}

void PlotWidget::wheelEvent(QWheelEvent* e)
{
    const int steps = e->angleDelta().y() / 120;
    if (steps == 0)
        return;
    zoom(std::pow(0.8, steps), int(e->position().x()));
    e->accept();
}

void PlotWidget::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        m_dragging = true;
        m_dragX = int(e->position().x());
        m_dragT0 = m_view.t0;
        setCursor(Qt::ClosedHandCursor);
    }
}

void PlotWidget::mouseMoveEvent(QMouseEvent* e)
{
    const int x = int(e->position().x());
    if (m_dragging) {
        const QRect area = plotArea(rect(), m_style.font);
        const WallMs span = m_view.t1 - m_view.t0;
        const auto shift = WallMs(std::llround(double(m_dragX - x) * double(span) / std::max(1, area.width())));
        setTimeRange(m_dragT0 + shift, m_dragT0 + shift + span);
    }
    updateHover(x);
}

void PlotWidget::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        m_dragging = false;
        setCursor(Qt::CrossCursor);
    }
}

void PlotWidget::mouseDoubleClickEvent(QMouseEvent*)
{
    showAll();
}

void PlotWidget::keyPressEvent(QKeyEvent* e)
{
    const int centre = plotArea(rect(), m_style.font).center().x();
    switch (e->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoom(0.5, centre);
        break;
    case Qt::Key_Minus:
        zoom(2.0, centre);
        break;
    case Qt::Key_Left:
        pan(-0.1);
        break;
    case Qt::Key_Right:
        pan(0.1);
        break;
    case Qt::Key_PageUp:
        pan(-1.0);
        break;
    case Qt::Key_PageDown:
        pan(1.0);
        break;
    case Qt::Key_Home:
        showAll();
        break;
    default:
        QWidget::keyPressEvent(e);
        return;
    }
    e->accept();
}

void PlotWidget::leaveEvent(QEvent*)
{
    m_hoverX = -1;
    if (!m_hoverText.isEmpty()) {
        m_hoverText.clear();
        emit hoverChanged(QString());
    }
    update();
}

} // namespace kvtx::history
