#pragma once

#include "display/view.h"

#include <cstdio>

namespace kvtx {

struct Settings;
class TerminalStatusLine;

// The front end of the logger without a window: every line of the communication log goes to
// standard output exactly as the log shows it, status texts and messages go to standard error,
// one line each; every output is flushed at once. Questions are answered Yes, messages return
// at once, the connection target comes from the settings, and everything that only a window
// has is a no-op. GUI thread only.
class HeadlessView final : public View
{
public:
    explicit HeadlessView(const Settings& settings, std::FILE* out = stdout, std::FILE* err = stderr);

    // On a terminal: every line goes out above this live status line (nullptr: plain lines).
    void setStatusLine(TerminalStatusLine* line) { m_statusLine = line; }
    // One meter of several on a line: every line it writes begins with this ("[DEV_5] ").
    void setLinePrefix(const QString& prefix) { m_prefix = prefix; }

    void setWindowCaption(const QString& text) override { m_caption = text; }
    [[nodiscard]] QString windowCaption() const override { return m_caption; }
    void setApplicationTitle(const QString&) override {}
    void setStatusText(const QString& text) override;
    void setActivityChar(QChar) override {}

    void setConnectEnabled(bool on) override { m_connectEnabled = on; }
    [[nodiscard]] bool isConnectEnabled() const override { return m_connectEnabled; }
    void setDisconnectEnabled(bool) override {}
    void setSendEnabled(bool) override {}
    void disableCommunication() override {}
    void minimize() override {}

    void setRelayEnabled(int, bool) override {}
    void setRelayCaption(int, const QString&) override {}
    void focusPages() override {}

    void showPage(Page page) override { m_page = page; }
    [[nodiscard]] Page activePage() const override { return m_page; }
    void setPageMenuCaption(int, const QString&) override {}
    void setModulePageListed(int, bool) override {}
    void setModulePageAvailable(int, bool) override {}
    void setModuleText(int, const QString&) override {}

    void setValueLabel(const char*, const QString&) override {}
    void redrawGraph() override {}

    void logAppended(const QString& entry, int removed) override;

    [[nodiscard]] bool askYesNo(const QString& caption, const QString& text) override;
    void showMessage(const QString& text) override;

    [[nodiscard]] QString addressText() const override;
    [[nodiscard]] QString portText() const override;

private:
    void writeLine(std::FILE* f, const QString& line);

    const Settings& m_settings;
    std::FILE* m_out;
    std::FILE* m_err;
    TerminalStatusLine* m_statusLine = nullptr;
    QString m_prefix;
    QString m_caption = QStringLiteral("Vorlan KVTx Energy Logger");
    bool m_connectEnabled = true; // as the menu starts: no connection
    Page m_page = Page::Comm;
};

} // namespace kvtx
