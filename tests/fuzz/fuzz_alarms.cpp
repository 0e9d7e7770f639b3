// alarms.json as an operator writes it by hand: the JSON reader, then the levels read from it.
// What reads must write back and read again as the same.
#include "alarms/jsontree.h"
#include "alarms/levels.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace kelvor::alarms;

// Every string of the tree, written as a JSON literal, reads back as itself.
void checkStrings(const json::Node& node)
{
    if (node.type == json::Node::Type::String) {
        const std::optional<json::Node> back = json::parse(json::quoted(node.string));
        if (!back || back->type != json::Node::Type::String || back->string != node.string)
            std::abort();
    }
    for (const json::Node& item : node.items)
        checkStrings(item);
    for (const json::Member& member : node.members) {
        const std::optional<json::Node> name = json::parse(json::quoted(member.name));
        if (!name || name->string != member.name)
            std::abort();
        checkStrings(member.value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    json::ParseError jsonError;
    const std::optional<json::Node> tree = json::parse(text, &jsonError);
    if (!tree) {
        if (jsonError.reason.isEmpty() || jsonError.line < 1)
            std::abort();
        return 0;
    }
    checkStrings(*tree);

    LevelsError error;
    const std::optional<LevelsFile> levels = parseLevels(text, &error);
    if (!levels)
        return 0;
    if (checkLevels(*levels))
        std::abort(); // the reader let through what the editor would refuse
    const QByteArray written = levelsJson(*levels);
    const std::optional<LevelsFile> again = parseLevels(written, &error);
    if (!again || !(*again == *levels))
        std::abort();
    return 0;
}
