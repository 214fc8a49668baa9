#include "display/gui/measurementpage.h"

#include "display/gui/hoverlabel.h"
#include "shell/gui/uistyle.h"

#include <QGridLayout>
#include <QLabel>

namespace kvtx {

namespace {
constexpr quint32 DefaultColor = 0xFFFFFFFFu;
}

const char* const MeasurementPage::Headers[8] = {"Voltage L-N", "Voltage L-L", "Current", "Power",
                                                 "Reactive",    "Apparent",    "PF",      "Energy (Total)"};

// Rows 1..3 are the phases, row 4 frequency, neutral current and export reactive energy, row 5
// the averages and totals.
const MeasurementPage::LabelSpec MeasurementPage::Labels[35] = {
    {"L_freq", "Frequency", "00.00Hz", ui::Teal, 4, 0},
    {"L_v01", "Voltage L1", "000.00V", ui::Maroon, 1, 0},
    {"L_v02", "Voltage L2", "000.00V", DefaultColor, 2, 0},
    {"L_v03", "Voltage L3", "000.00V", ui::DarkGray, 3, 0},
    {"L_v12", "Voltage L1-L2", "000.00V", ui::Maroon, 1, 1},
    {"L_v23", "Voltage L2-L3", "000.00V", DefaultColor, 2, 1},
    {"L_v31", "Voltage L3-L1", "000.00V", ui::DarkGray, 3, 1},
    {"L_v0A", "Average Voltage L-N", "000.00V", ui::Purple, 5, 0},
    {"L_v0P", "Average Voltage L-L", "000.00V", ui::Purple, 5, 1},
    {"L_a01", "Current L1", "000.00A", ui::Maroon, 1, 2},
    {"L_a02", "Current L2", "000.00A", DefaultColor, 2, 2},
    {"L_a03", "Current L3", "000.00A", ui::DarkGray, 3, 2},
    {"L_a0N", "Current N", "000.00A", ui::Navy, 4, 2},
    {"L_a0A", "Average Current", "000.00A", ui::Purple, 5, 2},
    {"L_p01", "Power L1", "0000.00kW", ui::Maroon, 1, 3},
    {"L_p02", "Power L2", "0000.00kW", DefaultColor, 2, 3},
    {"L_p03", "Power L3", "0000.00kW", ui::DarkGray, 3, 3},
    {"L_p0T", "Total Power", "0000.00kW", ui::Purple, 5, 3},
    {"L_q01", "Reactive Power L1", "0000.00kvar", ui::Maroon, 1, 4},
    {"L_q02", "Reactive Power L2", "0000.00kvar", DefaultColor, 2, 4},
    {"L_q03", "Reactive Power L3", "0000.00kvar", ui::DarkGray, 3, 4},
    {"L_q0T", "Total Reactive Power", "0000.00kvar", ui::Purple, 5, 4},
    {"L_s01", "Apparent Power L1", "0000.00kVA", ui::Maroon, 1, 5},
    {"L_s02", "Apparent Power L2", "0000.00kVA", DefaultColor, 2, 5},
    {"L_s03", "Apparent Power L3", "0000.00kVA", ui::DarkGray, 3, 5},
    {"L_s0T", "Total Apparent Power", "0000.00kVA", ui::Purple, 5, 5},
    {"L_IAE", "Import Active Energy", "0000.00kWh", ui::Purple, 1, 7},
    {"L_EAE", "Export Active Energy", "0000.00kWh", ui::Purple, 2, 7},
    {"L_IRE", "Import Reactive Energy", "0000.00kvarh", ui::Purple, 3, 7},
    {"L_ERE", "Export Reactive Energy", "0000.00kvarh", ui::Purple, 4, 7},
    {"L_AEN", "Apparent Energy", "0000.00kVAh", ui::Purple, 5, 7},
    {"L_pf01", "Power Factor L1", "0.000", ui::Maroon, 1, 6},
    {"L_pf02", "Power Factor L2", "0.000", DefaultColor, 2, 6},
    {"L_pf03", "Power Factor L3", "0.000", ui::DarkGray, 3, 6},
    {"L_pf0T", "Power Factor", "0.000", ui::Purple, 5, 6},
};

MeasurementPage::MeasurementPage(double scale, QWidget* parent) : QWidget(parent)
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(scaled(6, scale), scaled(4, scale), scaled(6, scale), scaled(2, scale));
    grid->setHorizontalSpacing(scaled(6, scale));
    grid->setVerticalSpacing(scaled(2, scale));

    const QFont valueFont = fixedFont(QStringLiteral("Lucida Console"), scaled(12, scale));

    for (int c = 0; c < 8; ++c) {
        auto* header = new QLabel(QString::fromLatin1(Headers[c]), this);
        header->setObjectName(QStringLiteral("Label%1").arg(c + 1));
        QPalette pal = header->palette();
        pal.setColor(QPalette::WindowText, colorFromBgr(ui::Gray));
        header->setPalette(pal);
        grid->addWidget(header, 0, c, Qt::AlignLeft | Qt::AlignBottom);
    }

    for (const LabelSpec& spec : Labels) {
        auto* label = new HoverLabel(QString::fromLatin1(spec.name), this);
        label->setText(QString::fromLatin1(spec.designText));
        label->setFont(valueFont);
        const QString hint = QString::fromLatin1(spec.hint);
        label->setToolTip(hint);
        label->setStatusTip(hint);
        if (spec.colorBgr != DefaultColor) {
            QPalette pal = label->palette();
            pal.setColor(QPalette::WindowText, colorFromBgr(spec.colorBgr));
            label->setPalette(pal);
        }
        grid->addWidget(label, spec.row, spec.column, Qt::AlignLeft | Qt::AlignVCenter);
    }
    for (int c = 0; c < 8; ++c)
        grid->setColumnStretch(c, c == 7 ? 2 : 1);
    grid->setRowStretch(6, 1);
}

void MeasurementPage::resetTexts()
{
    for (const LabelSpec& entry : Labels) {
        if (HoverLabel* label = valueLabel(QString::fromLatin1(entry.name)))
            label->setText(QString::fromLatin1(entry.designText));
    }
}

HoverLabel* MeasurementPage::valueLabel(const QString& name) const
{
    return findChild<HoverLabel*>(name, Qt::FindDirectChildrenOnly);
}

} // namespace kvtx
