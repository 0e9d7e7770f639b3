#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <string>

namespace kelvor {

// Where the metrics endpoint listens.
struct MetricsAddress {
    QHostAddress host;
    quint16 port = 0; // 0: any free port (tests)
    // The peers that may scrape, as IPv4 subnets; empty: anyone who reaches the address.
    QList<QPair<QHostAddress, int>> allowed;

    // "127.0.0.1:9108", as the HTTP server takes it.
    std::string bindText() const;
    // The HTTP server's access list for `allowed`: everyone refused but them. Empty when
    // every peer may scrape.
    std::string accessListText() const;
};

// An address an HTTP server of the station listens on, as the command line gives it.
struct ListenAddress {
    QHostAddress host;        // null when everyAddress
    bool everyAddress = false; // ":PORT": every address of the machine
    quint16 port = 0;
};

// What a listening option accepts besides "PORT" (127.0.0.1 only) and "IPv4:PORT".
struct ListenForms {
    bool ipv6 = false;         // "[IPv6]:PORT"
    bool everyAddress = false; // ":PORT"
};

// Reads "PORT", "HOST:PORT" and the forms allowed; HOST is an address or "localhost", never a
// name that is looked up, so a server never ends up on an address nobody meant. PORT runs
// from 1 to 65535. The reason names the option: "--web \"x\": ...".
std::optional<ListenAddress> parseListenAddress(const QString& text, const QString& option, ListenForms forms,
                                                QString* error = nullptr);

// Reads the value of --metrics: "PORT" (loopback only: 127.0.0.1) or "HOST:PORT". HOST is an
// IPv4 address or "localhost"; names are not looked up, so the endpoint never ends up on an
// address nobody meant. PORT runs from 1 to 65535. The address, or nothing with the reason in
// error.
std::optional<MetricsAddress> parseMetricsAddress(const QString& text, QString* error = nullptr);

// Reads the value of --metrics-allow: IPv4 addresses or subnets separated by commas, such as
// "127.0.0.1,10.20.0.0/16". The subnets, or nothing with the reason in error.
std::optional<QList<QPair<QHostAddress, int>>> parseMetricsAllow(const QString& text, QString* error = nullptr);

} // namespace kelvor
