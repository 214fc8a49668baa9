#pragma once

// A main window on its own core, settings, data image and notification hub, with the modal
// boxes replaced by recorders, for the window tests.

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "shell/clock.h"
#include "shell/gui/zobrazko.h"
#include "shell/settings.h"

#include <QAction>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace kvtx::test {

struct BoxCall
{
    QString caption;
    QString text;
};

struct GuiRig
{
    QTemporaryDir dataDir;
    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<TVorlanKVTx> window;

    QList<BoxCall> questions;
    QList<BoxCall> messages;
    QList<QUrl> openedUrls;
    bool answer = true;    // the answer to every question
    bool opensUrls = true; // what the desktop's folder opener reports

    explicit GuiRig(bool show = true)
    {
        image.setDataFolder(dataDir.path() + QLatin1Char('/'));
        core = std::make_unique<AppCore>(settings, image, hub, SystemClock::instance());
        window = std::make_unique<TVorlanKVTx>(*core);
        window->setQuestionHook([this](const QString& caption, const QString& text) {
            questions.append({caption, text});
            return answer;
        });
        window->setMessageHook([this](const QString& caption, const QString& text) {
            messages.append({caption, text});
        });
        window->setUrlOpener([this](const QUrl& url) {
            openedUrls.append(url);
            return opensUrls;
        });
        if (show)
            window->show();
    }

    ~GuiRig()
    {
        // The window goes first: the core must not outlive it with a pointer to it in use.
        window.reset();
        core->waitForThreads(10000);
        core.reset();
    }

    template <typename T = QObject> T* find(const char* name) const
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QAction* action(const char* name) const { return find<QAction>(name); }
};

} // namespace kvtx::test
