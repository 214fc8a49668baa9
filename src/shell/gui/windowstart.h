#pragma once

namespace kvtx {

struct Settings;
class NotifyHub;
class TVorlanKVTx;

// The start of the window's life once the command line has been read: the /? help box first
// (modal, before the window is shown), then the window is shown (FormShow copies the settings
// into its controls), and only then are the notifications of /c, /m and /n posted, which the
// message loop handles in that order. Posted any earlier, the help box's own event loop would
// deliver them while the window still holds its design texts.
void ShowWindowAtStart(TVorlanKVTx& window, const Settings& settings, NotifyHub& hub);

} // namespace kvtx
