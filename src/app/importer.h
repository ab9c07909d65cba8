#pragma once

#include "vault/entry.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Readers of the two foreign formats the vault imports: its own CSV layout and the JSON
// export of Bitwarden. They only turn text into entries; the commands add them.
namespace importer {

inline constexpr std::string_view ERR_JSON_PREFIX = "JSON inválido: ";
inline constexpr std::string_view ERR_BITWARDEN_FORMAT = "Formato Bitwarden no reconocido (falta 'items')";
inline constexpr std::string_view UNTITLED = "Sin título";
inline constexpr std::string_view IMPORT_CATEGORY = "General";
inline constexpr std::string_view NOTE_TYPE = "note";

// The fields of one record. Quoting keeps commas and line feeds in a field, two double
// quotes inside quotes give one, a quote opens wherever it stands, and a quote left open
// runs to the end of the record.
std::vector<std::string> parse_csv_line(std::string_view line);

// The records of a CSV text, header included, without their line ends (a carriage return
// before a line feed belongs to the line end). A line that ends inside quotes continues
// into the next one, as the export writes multi-line notes; a quote that never closes ends
// its record at its own line.
std::vector<std::string_view> csv_records(std::string_view content);

// True for a record that is empty or holds only Unicode white space.
bool is_blank(std::string_view record);

// The entries of a CSV text: the first record dropped, blank records and records of fewer
// than six fields skipped.
std::vector<vault::EntryInput> entries_from_csv(std::string_view content);

// The importable items of a Bitwarden export (logins and secure notes), in order, or the
// display text of why the content cannot be read.
std::expected<std::vector<vault::EntryInput>, std::string> entries_from_bitwarden(std::string_view content);

}  // namespace importer
