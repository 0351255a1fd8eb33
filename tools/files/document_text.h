// Plain text out of PDF, DOCX, XLSX and PPTX attachments, for the model. Office files are
// read as ZIP packages under one inflate budget per document and scanned with a few
// regular expressions; PDF text comes from poppler in a forked helper, so a crash or a
// runaway inside the library ends only the helper. Every result is at most 2 MiB of text.
// Thread-safe: the compiled expressions are shared read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv {

inline constexpr size_t kMaxDocumentTextBytes = 2097152;
inline constexpr uint64_t kOoxmlInflateBudget = 8388608;
inline constexpr int64_t kMaxOoxmlEntries = 4096;
inline constexpr size_t kMaxDocxParts = 64;
inline constexpr size_t kMaxXlsxSheets = 256;
inline constexpr size_t kMaxPptxSlides = 512;

// The common last step: NULs removed, a blank text refused with `empty_message`, a text
// over 2 MiB cut at a character boundary with a note.
Result<std::string> finish_document_text(std::string text, const char* empty_message);

// Numeric character references, then the five named entities, decoded once.
std::string unescape_xml_text(std::string_view text);

// The drawing-text runs of an XML part: text runs, a line break per break or paragraph end.
std::string ooxml_text_runs(std::string_view xml);

// Sort key of a sheet or slide part: the digits of its last path component.
uint32_t part_number_key(std::string_view part_name);

// Each extractor reads the open file `fd` (not taken over; its offset is not used).
Result<std::string> extract_docx_text(int fd);
Result<std::string> extract_xlsx_text(int fd);
Result<std::string> extract_pptx_text(int fd);
Result<std::string> extract_pdf_text(int fd);

}  // namespace qv
