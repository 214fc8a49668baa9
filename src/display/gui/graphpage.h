#pragma once

#include <QImage>
#include <QWidget>

class QLabel;

namespace kvtx {

// GrafIM: the image of the power graph, stretched over its control, with a cross-hair cursor.
// Reports the pointer position in image pixels.
class GraphImage final : public QWidget
{
    Q_OBJECT
public:
    explicit GraphImage(QWidget* parent = nullptr);

    // The picture to draw into: as large as the control (recreated after a resize).
    [[nodiscard]] QImage& canvas();
    void updatePicture() { update(); }
    [[nodiscard]] const QImage& picture() const { return m_image; }

signals:
    void pointerMoved(int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QImage m_image;
};

// The graph page grafTS: GrafIM filling the page and the extreme labels at its corners
// (L_p0T_max, L_s0T_max, L_U0T_max at the top; L_p0T_min, L_S0T_min, L_U0T_min at the bottom).
// The voltage labels are hidden until the voltage mode is switched on.
class GraphPage final : public QWidget
{
    Q_OBJECT
public:
    explicit GraphPage(double scale, QWidget* parent = nullptr);

    [[nodiscard]] GraphImage* image() const { return m_image; }
    [[nodiscard]] QLabel* label(const char* name) const;
    void setVoltageLabelsShown(bool shown);
    // The extreme labels back to their design texts.
    void resetTexts();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeLabels();

    double m_scale;
    GraphImage* m_image;
};

} // namespace kvtx
