#include "shell/gui/windowstart.h"

#include "comm/notifyhub.h"
#include "shell/commandline.h"
#include "shell/gui/zobrazko.h"
#include "shell/settings.h"

namespace kvtx {

void ShowWindowAtStart(TVorlanKVTx& window, const Settings& settings, NotifyHub& hub)
{
    // The fourteen lines only, as the Help command appends them; /? in headless mode prints the
    // options of this port after them.
    if (settings.ShowHelp)
        window.showMessage(CommandLineHelp()); // plain box, the application title as caption
    window.show(); // FormShow
    if (settings.ConnectAtStart)
        hub.postNotify(PN_CONNECT, 0);
    if (settings.MinimizeAtStart)
        hub.postNotify(PN_MINIMIZE, 0);
    if (settings.NoComm)
        hub.postNotify(PN_NO_COMM, 0);
}

} // namespace kvtx
