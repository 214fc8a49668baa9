#pragma once

#include <QWidget>

class QLabel;
class QTableWidget;

namespace kvtx {

struct LineOverview;

// The Meters page of a line: one row per meter (see LineOverview) and the line's own figures
// below. A click on a row (or Enter on it) chooses that meter; the chosen row is marked. It
// only puts texts into cells, and only cells whose text changed.
class MetersPage final : public QWidget
{
    Q_OBJECT
public:
    explicit MetersPage(double scale, QWidget* parent = nullptr);

    void setOverview(const LineOverview& overview);
    void setChosen(int row);
    [[nodiscard]] int chosen() const { return m_chosen; }
    [[nodiscard]] QTableWidget* table() const { return m_table; }
    [[nodiscard]] QLabel* lineLabel() const { return m_line; }

signals:
    void meterChosen(int row);

private:
    QTableWidget* m_table;
    QLabel* m_line;
    int m_chosen = -1;
};

} // namespace kvtx
