#pragma once

#include "display/view.h"

#include <QMap>
#include <QStringList>

#include <array>

// A View that records what the core asks of it, for the display and control tests.
class FakeView final : public kvtx::View
{
public:
    void setWindowCaption(const QString& text) override
    {
        caption = text;
        captions << text;
    }
    [[nodiscard]] QString windowCaption() const override { return caption; }
    void setApplicationTitle(const QString& text) override { appTitle = text; }
    void setStatusText(const QString& text) override { statusTexts << text; }
    void setActivityChar(QChar c) override { activity = c; }

    void setConnectEnabled(bool on) override { connectEnabled = on; }
    [[nodiscard]] bool isConnectEnabled() const override { return connectEnabled; }
    void setDisconnectEnabled(bool on) override { disconnectEnabled = on; }
    void setSendEnabled(bool on) override { sendEnabled = on; }
    void disableCommunication() override { commDisabled = true; }
    void minimize() override { minimized = true; }

    void setRelayEnabled(int relay, bool on) override { relayEnabled[relay - 1] = on; }
    void setRelayCaption(int relay, const QString& text) override { relayCaption[relay - 1] = text; }
    void focusPages() override { ++focusPagesCalls; }

    void showPage(kvtx::Page p) override
    {
        page = p;
        ++showPageCalls;
    }
    [[nodiscard]] kvtx::Page activePage() const override { return page; }
    void setPageMenuCaption(int index, const QString& text) override { menuCaption[index] = text; }
    void setModulePageListed(int slot, bool listed) override { pageListed[slot - 1] = listed; }
    void setModulePageAvailable(int slot, bool available) override { pageAvailable[slot - 1] = available; }
    void setModuleText(int slot, const QString& text) override { moduleText[slot - 1] = text; }

    void setValueLabel(const char* name, const QString& text) override
    {
        labels[QString::fromLatin1(name)] = text;
    }
    void redrawGraph() override { ++redraws; }

    void logAppended(const QString& entry, int removed) override
    {
        logEntries << entry;
        logRemoved += removed;
    }

    [[nodiscard]] bool askYesNo(const QString& cap, const QString& text) override
    {
        questions << cap + QLatin1Char('|') + text;
        return answerYes;
    }
    void showMessage(const QString& text) override { messages << text; }

    [[nodiscard]] QString addressText() const override { return address; }
    [[nodiscard]] QString portText() const override { return port; }

    [[nodiscard]] QString lastStatus() const
    {
        return statusTexts.isEmpty() ? QString() : statusTexts.last();
    }

    QString caption = QStringLiteral("Vorlan KVTx Energy Logger");
    QStringList captions;
    QString appTitle;
    QStringList statusTexts;
    QChar activity = QLatin1Char('>');
    bool connectEnabled = true;
    bool disconnectEnabled = true;
    bool sendEnabled = false;
    bool commDisabled = false;
    bool minimized = false;
    std::array<bool, 2> relayEnabled{true, true};
    std::array<QString, 2> relayCaption{QStringLiteral("&DO1"), QStringLiteral("D&O2")};
    int focusPagesCalls = 0;
    kvtx::Page page = kvtx::Page::Comm;
    int showPageCalls = 0;
    std::array<QString, 5> menuCaption;
    std::array<bool, 4> pageListed{};
    std::array<bool, 4> pageAvailable{};
    std::array<QString, 4> moduleText;
    QMap<QString, QString> labels;
    int redraws = 0;
    QStringList logEntries;
    int logRemoved = 0;
    bool answerYes = true;
    QStringList questions;
    QStringList messages;
    QString address = QStringLiteral("192.168.7.1");
    QString port = QStringLiteral("502");
};
