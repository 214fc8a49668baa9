#include "display/meterview.h"

#include "shell/settings.h"

#include <cstdio>

namespace kvtx {

MeterView::MeterView(const Settings& settings) : m_settings(settings) {}

void MeterView::setShown(View* target)
{
    m_target = target;
    if (!m_target)
        return;
    m_target->setWindowCaption(m_caption + m_titleSuffix);
    if (m_appTitle)
        m_target->setApplicationTitle(*m_appTitle + m_titleSuffix);
    if (m_status)
        m_target->setStatusText(*m_status);
    if (m_sendEnabled)
        m_target->setSendEnabled(*m_sendEnabled);
    for (int i = 0; i < 2; ++i) {
        if (m_relayEnabled[i])
            m_target->setRelayEnabled(i + 1, *m_relayEnabled[i]);
        if (m_relayCaption[i])
            m_target->setRelayCaption(i + 1, *m_relayCaption[i]);
    }
    for (int i = 0; i < 5; ++i) {
        if (m_pageCaption[i])
            m_target->setPageMenuCaption(i, *m_pageCaption[i]);
    }
    for (int i = 0; i < 4; ++i) {
        if (m_moduleListed[i])
            m_target->setModulePageListed(i + 1, *m_moduleListed[i]);
        if (m_moduleAvailable[i])
            m_target->setModulePageAvailable(i + 1, *m_moduleAvailable[i]);
        if (m_moduleText[i])
            m_target->setModuleText(i + 1, *m_moduleText[i]);
    }
    for (const QByteArray& name : std::as_const(m_valueOrder))
        m_target->setValueLabel(name.constData(), m_values.value(name));
}

void MeterView::setWindowCaption(const QString& text)
{
    m_caption = text;
    if (m_target)
        m_target->setWindowCaption(text + m_titleSuffix);
}

void MeterView::setApplicationTitle(const QString& text)
{
    m_appTitle = text;
    if (m_target)
        m_target->setApplicationTitle(text + m_titleSuffix);
}

void MeterView::setStatusText(const QString& text)
{
    m_status = text;
    if (m_target)
        m_target->setStatusText(text);
}

void MeterView::setActivityChar(QChar c)
{
    if (m_target)
        m_target->setActivityChar(c);
}

void MeterView::setSendEnabled(bool on)
{
    m_sendEnabled = on;
    if (m_target)
        m_target->setSendEnabled(on);
}

void MeterView::setRelayEnabled(int relay, bool on)
{
    if (relay != 1 && relay != 2)
        return;
    m_relayEnabled[std::size_t(relay - 1)] = on;
    if (m_target)
        m_target->setRelayEnabled(relay, on);
}

void MeterView::setRelayCaption(int relay, const QString& caption)
{
    if (relay != 1 && relay != 2)
        return;
    m_relayCaption[std::size_t(relay - 1)] = caption;
    if (m_target)
        m_target->setRelayCaption(relay, caption);
}

void MeterView::focusPages()
{
    if (m_target)
        m_target->focusPages();
}

void MeterView::showPage(Page)
{
    // The operator chooses the page on a line (the Meters page first): a meter that starts its
    // run, or any other, never switches it.
}

Page MeterView::activePage() const
{
    // A hidden meter's graph is never the page on screen: its core draws nothing.
    return m_target ? m_target->activePage() : Page::Comm;
}

void MeterView::setPageMenuCaption(int index, const QString& caption)
{
    if (index < 0 || index > 4)
        return;
    m_pageCaption[std::size_t(index)] = caption;
    if (m_target)
        m_target->setPageMenuCaption(index, caption);
}

void MeterView::setModulePageListed(int slot, bool listed)
{
    if (slot < 1 || slot > 4)
        return;
    m_moduleListed[std::size_t(slot - 1)] = listed;
    if (m_target)
        m_target->setModulePageListed(slot, listed);
}

void MeterView::setModulePageAvailable(int slot, bool available)
{
    if (slot < 1 || slot > 4)
        return;
    m_moduleAvailable[std::size_t(slot - 1)] = available;
    if (m_target)
        m_target->setModulePageAvailable(slot, available);
}

void MeterView::setModuleText(int slot, const QString& text)
{
    if (slot < 1 || slot > 4)
        return;
    m_moduleText[std::size_t(slot - 1)] = text;
    if (m_target)
        m_target->setModuleText(slot, text);
}

void MeterView::setValueLabel(const char* name, const QString& text)
{
    const QByteArray key(name);
    auto it = m_values.find(key);
    if (it == m_values.end()) {
        m_values.insert(key, text);
        m_valueOrder.append(key);
    } else {
        *it = text;
    }
    if (m_target)
        m_target->setValueLabel(name, text);
}

void MeterView::redrawGraph()
{
    if (m_target)
        m_target->redrawGraph();
}

void MeterView::logAppended(const QString& entry, int removed)
{
    // The core's log keeps its lines; the window reads them whole when it shows this meter.
    if (m_target)
        m_target->logAppended(entry, removed);
}

bool MeterView::askYesNo(const QString& caption, const QString& text)
{
    return m_target ? m_target->askYesNo(caption, text) : true;
}

void MeterView::showMessage(const QString& text)
{
    if (m_target) {
        m_target->showMessage(text);
        return;
    }
    // A hidden meter's message (a file it could not write) is not lost: it goes to standard error.
    const QByteArray bytes = text.toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

QString MeterView::addressText() const
{
    return m_settings.IpAddress;
}

QString MeterView::portText() const
{
    return m_settings.TcpPort;
}

} // namespace kvtx
