#pragma once

#include <QString>

#include <cstring>

namespace kelvor {

// The system's text for an errno value.
inline QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace kelvor
