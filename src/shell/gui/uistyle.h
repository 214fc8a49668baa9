#pragma once

#include <QColor>
#include <QFont>
#include <QProxyStyle>

class QWidget;

namespace kvtx {

// Colours given as 0xBBGGRR values (blue in the high byte, red in the low byte).
[[nodiscard]] inline QColor colorFromBgr(quint32 bgr)
{
    return QColor(int(bgr & 0xFFu), int((bgr >> 8) & 0xFFu), int((bgr >> 16) & 0xFFu));
}

// The named colours of the window, as RGB.
namespace ui {
inline constexpr quint32 Maroon = 0x000080; // 0xBBGGRR
inline constexpr quint32 Navy = 0x800000;
inline constexpr quint32 Teal = 0x808000;
inline constexpr quint32 Green = 0x008000;
inline constexpr quint32 Gray = 0x808080;
inline constexpr quint32 DarkGray = 0x606060;
inline constexpr quint32 Purple = 0x800040; // totals and averages
} // namespace ui

// The factor by which the design geometry (laid out at 96 dpi) and the pixel font sizes grow on
// a screen with a higher logical resolution. Never below 1, so a screen that reports a low
// resolution does not shrink the texts below their design size.
[[nodiscard]] double uiScale(const QWidget* widget);
[[nodiscard]] int scaled(int px, double scale);

// A monospaced font of the given family at a character height in pixels; when the family is not
// installed, the platform's fixed-pitch font at that height.
[[nodiscard]] QFont fixedFont(const QString& family, int pixelSize);

// The application style: the tool-tip delay of the window's hints (200 ms), and menu-bar
// entries after a separator placed at the right end of the bar (the Help menu).
class ShellStyle final : public QProxyStyle
{
    Q_OBJECT
public:
    explicit ShellStyle(const QString& baseKey);
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

    // Installs the style on the application once (later calls keep it).
    static void install();
};

} // namespace kvtx
