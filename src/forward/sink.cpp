/*
 * Stores the target key and the QObject parent; everything else is abstract.
 */
#include "sink.h"

namespace kelvor {

Sink::Sink(QString target, QObject* parent)
    : QObject(parent)
    , m_target(std::move(target))
{
}

Sink::~Sink() = default;

} // namespace kelvor
