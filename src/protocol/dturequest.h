#pragma once

#include <QString>

namespace kelvor {

// One command on its way to a DTU, or what came of it. The record is created for exactly
// one posted message and belongs to the receiver from then on.
struct DtuRequest {
    QString text;        // the command frame; on a response the reply frame (status 801)
    QString commandCode; // the command line without its line end, for the sender's own use
    QString dtuName;     // the DTU to send to, exactly as its connection registered
    int status = 0;      // set on responses: one of the DtuStatus codes
};

namespace DtuStatus {
constexpr int ReplyFrame = 801;      // a reply frame arrived
constexpr int TimedOut = 1001;       // no reply within the reply interval
constexpr int ServerClosed = 1002;   // the server was not open
constexpr int DtuNotConnected = 1003; // no connection bears the DTU name
} // namespace DtuStatus

} // namespace kelvor
