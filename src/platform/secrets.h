#pragma once

#include <QLatin1StringView>
#include <QStringView>

namespace kelvor {

// The environment variables that hold secrets the station reads. They are the station's
// alone: a program it starts (the alarm command) gets its environment without them.
inline constexpr QLatin1StringView kMqttPasswordVariable{"KELVOR_MQTT_PASSWORD"};
inline constexpr QLatin1StringView kSecretVariables[] = {kMqttPasswordVariable};

// Whether a variable of the environment holds a secret of the station: one of the list, or
// any KELVOR_…_PASSWORD, so that a password the station reads later is covered before it
// is added to the list.
inline bool isSecretVariable(QStringView name)
{
    for (QLatin1StringView secret : kSecretVariables) {
        if (name == secret)
            return true;
    }
    return name.startsWith(QLatin1StringView("KELVOR_")) && name.endsWith(QLatin1StringView("_PASSWORD"));
}

} // namespace kelvor
