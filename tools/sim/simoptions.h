#pragma once

#include "metermodel.h"
#include "simserver.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kvtx::sim {

struct SimOptions
{
    bool help = false;
    bool serveTcp = true;
    quint16 tcpPort = 1502;
    QHostAddress listen = QHostAddress(QHostAddress::LocalHost);
    std::optional<SerialSettings> rtu;
    MeterConfig meter;
    FaultMode fault = FaultMode::None;
    int lateMs = 800;
    int splitMs = 150;
    bool verbose = false;
    bool readStdin = true;

    // A line of meters (--units): their addresses, lowest first. Empty: one meter, at the RTU
    // address of --unit, answering every TCP unit identifier.
    std::vector<int> units;
    // Addresses that do not answer from the start (among the served ones).
    std::vector<int> silent;
    // Addresses that two meters share (among the served ones): both answer, and collide.
    std::vector<int> duplicate;
    // TCP answers as a gateway would for unit identifiers that get no meter's answer.
    bool gateway = false;
    int gatewayWaitMs = 300;
    // The gateway carries one request at a time per connection, in arrival order.
    bool gatewayBusy = false;
    // RTU answers leave no earlier than the request and the answer take on the line.
    bool wireTiming = false;
};

struct ParseResult
{
    SimOptions options;
    QString error; // empty when the command line is good
};

// Reads an address list such as "1-8" or "1,3,5-7" (addresses 1..247, each once) and returns
// the addresses in ascending order; nothing, with the reason in `why`, for a wrong list.
[[nodiscard]] std::optional<std::vector<int>> parseUnitList(const QString& text, QString* why);
// The addresses in ascending order as a list: runs of consecutive addresses as ranges ("1-4,7").
[[nodiscard]] QString unitListText(std::vector<int> units);

// Reads the command line (arguments without the program name). Never exits the process.
[[nodiscard]] ParseResult parseSimOptions(const QStringList& arguments);
[[nodiscard]] QString simUsage();

} // namespace kvtx::sim
