#include "display/gui/meterspage.h"

#include "line/lineoverview.h"
#include "shell/gui/uistyle.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kvtx {

MetersPage::MetersPage(double scale, QWidget* parent) : QWidget(parent)
{
    m_table = new QTableWidget(0, LineOverview::ColumnCount, this);
    m_table->setObjectName(QStringLiteral("metersTable"));
    QStringList headers;
    for (const char* h : LineOverview::Headers)
        headers << QString::fromLatin1(h);
    m_table->setHorizontalHeaderLabels(headers);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Eight meters fit the page without scrolling: a small font and fixed rows.
    QFont font = m_table->font();
    font.setPixelSize(scaled(11, scale));
    m_table->setFont(font);
    m_table->horizontalHeader()->setFont(font);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setMinimumSectionSize(scaled(13, scale));
    m_table->verticalHeader()->setDefaultSectionSize(scaled(14, scale));
    m_table->horizontalHeader()->setDefaultSectionSize(scaled(80, scale));
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setFixedHeight(scaled(16, scale));
    static const int widths[LineOverview::ColumnCount] = {95, 150, 135, 70, 80, 70, 50, 60};
    for (int c = 0; c < LineOverview::ColumnCount; ++c)
        m_table->setColumnWidth(c, scaled(widths[c], scale));
    m_table->setWordWrap(false);

    m_line = new QLabel(this);
    m_line->setObjectName(QStringLiteral("lineLab"));
    m_line->setTextFormat(Qt::PlainText);
    m_line->setFont(font);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(scaled(2, scale), scaled(2, scale), scaled(2, scale), scaled(2, scale));
    box->setSpacing(scaled(2, scale));
    box->addWidget(m_table, 1);
    box->addWidget(m_line);

    connect(m_table, &QTableWidget::cellClicked, this, [this](int row, int) { emit meterChosen(row); });
    connect(m_table, &QTableWidget::cellActivated, this, [this](int row, int) { emit meterChosen(row); });
}

void MetersPage::setOverview(const LineOverview& overview)
{
    if (m_table->rowCount() != overview.rows.size())
        m_table->setRowCount(int(overview.rows.size()));
    for (int r = 0; r < overview.rows.size(); ++r) {
        const QStringList& row = overview.rows[r];
        for (int c = 0; c < LineOverview::ColumnCount && c < row.size(); ++c) {
            QTableWidgetItem* item = m_table->item(r, c);
            if (!item) {
                item = new QTableWidgetItem(row[c]);
                if (c >= LineOverview::Power)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                if (r == m_chosen) {
                    QFont f = item->font();
                    f.setBold(true);
                    item->setFont(f);
                }
                m_table->setItem(r, c, item);
                if (c == LineOverview::Family)
                    item->setToolTip(row[c]);
            } else if (item->text() != row[c]) {
                item->setText(row[c]);
                if (c == LineOverview::Family)
                    item->setToolTip(row[c]); // the modules may not fit
            }
        }
    }
    if (m_line->text() != overview.lineText)
        m_line->setText(overview.lineText);
}

void MetersPage::setChosen(int row)
{
    m_chosen = row;
    for (int r = 0; r < m_table->rowCount(); ++r) {
        for (int c = 0; c < m_table->columnCount(); ++c) {
            if (QTableWidgetItem* item = m_table->item(r, c)) {
                QFont f = item->font();
                f.setBold(r == row);
                item->setFont(f);
            }
        }
    }
    if (row >= 0 && row < m_table->rowCount())
        m_table->selectRow(row);
}

} // namespace kvtx
