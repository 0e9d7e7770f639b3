#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace kelvor::alarms::json {

// A JSON value that remembers the line it starts on, so that a file an operator wrote by
// hand can be refused with the line at fault, not only for its syntax but for what it says.
// (QJsonDocument keeps neither lines nor the order of keys.)
struct Member;

struct Node {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    int line = 1;
    bool boolean = false;
    double number = 0;
    QString string;
    std::vector<Node> items;                       // Array
    std::vector<Member> members; // Object, in file order, names unique

    const Node* member(const QString& name) const;
    // "a number", "an object"…: for the reasons given to the operator.
    static QString typeName(Type type);
};

struct Member {
    QString name;
    Node value;
};

struct ParseError {
    int line = 0;
    QString reason;
};

// Reads UTF-8 JSON text (RFC 8259; a leading byte order mark is skipped). A key that stands
// twice in one object is refused, as is nesting deeper than 64. Nothing, with the line and
// the reason in `error`, when the text is not such JSON.
std::optional<Node> parse(const QByteArray& text, ParseError* error = nullptr);

// A string as a JSON literal, quotes included: control characters escaped, the rest as UTF-8.
QByteArray quoted(const QString& text);

} // namespace kelvor::alarms::json
