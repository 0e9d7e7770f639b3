#pragma once

#include <QIcon>

// The station's icon: a string of tilt sensors in a borehole.
QIcon stationIcon();
