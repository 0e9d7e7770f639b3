#pragma once

namespace kelvor {

// The icon of a message box: information for success, a question mark for a failed
// command, a warning or error for rejected input; none for "Save OK!".
enum class MessageIcon { None, Information, Question, Warning, Error };

} // namespace kelvor
