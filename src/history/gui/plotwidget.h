#pragma once

#include "history/plot/plotpainter.h"

#include <QImage>
#include <QWidget>

namespace kvtx::history {

// Shows the plot of a HistorySet and lets the user move through it: the wheel or + and -
// zoom (around the pointer), dragging or the arrow keys pan, Home or a double click shows
// everything. Hovering shows a cursor at the nearest sample and reports its time and values.
class PlotWidget final : public QWidget
{
    Q_OBJECT
public:
    explicit PlotWidget(QWidget* parent = nullptr);

    // The set stays owned by the caller and must outlive its use here (nullptr: nothing).
    void setHistory(const HistorySet* set);
    void setColumns(std::vector<int> columns);
    // The meters whose curves are drawn (empty: all).
    void setMeters(std::vector<int> meters);
    [[nodiscard]] const PlotView& view() const { return m_view; }
    void setTimeRange(WallMs t0, WallMs t1);
    void showAll();
    // Zooms by `factor` (< 1 in, > 1 out) keeping the time under pixel x in place.
    void zoom(double factor, int x);
    // Moves the view by `fraction` of its width (positive: later).
    void pan(double fraction);
    // The image the PNG export writes: the current view at the widget's size.
    [[nodiscard]] QImage renderImage(QSize size) const;
    [[nodiscard]] QString hoverText() const { return m_hoverText; }

signals:
    void hoverChanged(const QString& text);
    void viewChanged();

protected:
    void paintEvent(QPaintEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    [[nodiscard]] WallMs timeAt(int x) const;
    void updateHover(int x);
    void clampView();

    const HistorySet* m_set = nullptr;
    PlotView m_view;
    PlotStyle m_style;
    bool m_dragging = false;
    int m_dragX = 0;
    WallMs m_dragT0 = 0;
    int m_hoverX = -1;
    std::size_t m_hoverIndex = 0;
    QString m_hoverText;
    // The plot as last drawn (in device pixels), drawn again only when what it shows changes;
    // the hover cursor is drawn over it.
    QImage m_frame;
    PlotView m_frameView;
    const HistorySet* m_frameSet = nullptr;
};

// The readout of one sample: "yyyy-MM-dd HH:mm:ss  P0T 1.234 kW  S0T ..."
[[nodiscard]] QString readoutText(const HistorySet& set, std::size_t index, const std::vector<int>& columns);

} // namespace kvtx::history
