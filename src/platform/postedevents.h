#pragma once

#include "protocol/dturequest.h"

#include <QCoreApplication>
#include <QEvent>

#include <memory>

namespace kelvor {

// The two posted window messages between the settings dialog and the main window.
inline constexpr QEvent::Type WM_DTU_REQUEST = static_cast<QEvent::Type>(QEvent::User + 101);
inline constexpr QEvent::Type WM_DTU_RESPONSE = static_cast<QEvent::Type>(QEvent::User + 102);

// Carries a DtuRequest; whoever handles the event takes the record.
class DtuRequestEvent : public QEvent {
public:
    DtuRequestEvent(QEvent::Type type, std::unique_ptr<DtuRequest> request)
        : QEvent(type)
        , m_request(std::move(request))
    {
    }
    std::unique_ptr<DtuRequest> takeRequest() { return std::move(m_request); }

private:
    std::unique_ptr<DtuRequest> m_request;
};

// Posted, never sent: the receiver handles it after the current handler has returned.
inline void postDtuMessage(QObject* receiver, QEvent::Type type, std::unique_ptr<DtuRequest> request)
{
    QCoreApplication::postEvent(receiver, new DtuRequestEvent(type, std::move(request)));
}

} // namespace kelvor
