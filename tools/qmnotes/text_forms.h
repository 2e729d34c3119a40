// The text forms of qmnotes' output and input: the plain listing's escapes,
// JSON strings that are valid for every byte string, and the one-object
// lines of export and import.
//
// Plain form: a backslash is "\\", a line feed "\n", a tab "\t", a carriage
// return "\r", any other byte below 0x20 and 0x7F "\xHH"; every other byte
// as it is. The same every time, so one note is one line and can be read
// back.
//
// JSON form: a string that is valid UTF-8 is a JSON string (with the escapes
// JSON needs). One that is not (bytes 0x80-0xFF outside UTF-8's sequences,
// as a path in another code page has) goes under the key's name with
// "_base64" added, as the standard base64 of its bytes: {"path_base64":
// "..."} instead of {"path": "..."}. Either form reads back to the same bytes.
#ifndef QMSTORE_TOOLS_QMNOTES_TEXT_FORMS_H
#define QMSTORE_TOOLS_QMNOTES_TEXT_FORMS_H

#include <string>
#include <utility>
#include <vector>

// The plain form of a text.
std::string PlainText(const std::string& text);

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& text);
// Standard base64 with padding, and back (false on anything else).
std::string Base64(const std::string& bytes);
bool FromBase64(const std::string& text, std::string* bytes);

// `"key": value` for one text in the JSON form (see above).
std::string JsonMember(const std::string& key, const std::string& text);
// The object {"path": ..., "note": ...} of one note, on one line.
std::string JsonNote(const std::string& path, const std::string& note);

// Reads one line's JSON object whose members are all strings, in order.
// False with a reason when it is not one.
bool ParseJsonObject(const std::string& line,
                     std::vector<std::pair<std::string, std::string>>* members,
                     std::string* problem);
// The bytes of the text `key` from an object's members, in either form.
// 1 found, 0 absent, -1 malformed (bad base64, both forms given).
int JsonText(const std::vector<std::pair<std::string, std::string>>& members,
             const std::string& key, std::string* text);

#endif  // QMSTORE_TOOLS_QMNOTES_TEXT_FORMS_H
