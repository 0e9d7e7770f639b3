#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>
#include <string>

namespace kelvor {

// Where the metrics endpoint listens.
struct MetricsAddress {
    QHostAddress host;
    quint16 port = 0; // 0: any free port (tests)

    // "127.0.0.1:9108", as the HTTP server takes it.
    std::string bindText() const;
};

// Reads the value of --metrics: "PORT" (loopback only: 127.0.0.1) or "HOST:PORT". HOST is an
// IPv4 address or "localhost"; names are not looked up, so the endpoint never ends up on an
// address nobody meant. PORT runs from 1 to 65535. The address, or nothing with the reason in
// error.
std::optional<MetricsAddress> parseMetricsAddress(const QString& text, QString* error = nullptr);

} // namespace kelvor
