#pragma once

#include <QLabel>

namespace kvtx {

// A label that reports the mouse entering and leaving it, clicks and double clicks (the value
// labels of the grid react to them). A double click reports one click (its first release) and
// one double click: the release that ends the double click is not a second click.
class HoverLabel final : public QLabel
{
    Q_OBJECT
public:
    explicit HoverLabel(const QString& name, QWidget* parent = nullptr);

signals:
    void entered();
    void left();
    void clicked();
    void doubleClicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool m_inDoubleClick = false; // the next left release ends a double click
};

} // namespace kvtx
