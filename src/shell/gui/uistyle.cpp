#include "shell/gui/uistyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMenuBar>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace kvtx {

double uiScale(const QWidget* widget)
{
    const int dpi = widget ? widget->logicalDpiY() : 96;
    return std::max(1.0, dpi / 96.0);
}

int scaled(int px, double scale)
{
    return int(std::lround(px * scale));
}

QFont fixedFont(const QString& family, int pixelSize)
{
    QFont font;
    if (QFontDatabase::hasFamily(family)) {
        font = QFont(family);
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(std::max(1, pixelSize));
    return font;
}

ShellStyle::ShellStyle(const QString& baseKey) : QProxyStyle(baseKey) {}

int ShellStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* returnData) const
{
    switch (hint) {
    case SH_ToolTip_WakeUpDelay:
        return 200;
    case SH_DrawMenuBarSeparator:
        // QMenuBar lays out the entries after a separator at its right end when this is set.
        return 1;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

void ShellStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const
{
    // The separator only moves the Help menu to the right; it draws nothing itself.
    if (element == CE_MenuBarItem && option) {
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            item && item->menuItemType == QStyleOptionMenuItem::Separator)
            return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void ShellStyle::install()
{
    if (qobject_cast<ShellStyle*>(QApplication::style()))
        return;
    QApplication::setStyle(new ShellStyle(QApplication::style()->name()));
}

} // namespace kvtx
