#pragma once

#include "metermodel.h"
#include "simserver.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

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
};

struct ParseResult
{
    SimOptions options;
    QString error; // empty when the command line is good
};

// Reads the command line (arguments without the program name). Never exits the process.
[[nodiscard]] ParseResult parseSimOptions(const QStringList& arguments);
[[nodiscard]] QString simUsage();

} // namespace kvtx::sim
