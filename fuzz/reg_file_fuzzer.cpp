// Fuzz target: the .reg importer's parser (UTF-16LE with its mark, or UTF-8).
//
// Invariants: no crash, no undefined behaviour; a refused file gives a line
// (1 or later) and a message, and an empty document; an accepted file is
// written back in UTF-16LE, and in UTF-8 when its names fit UTF-8, and each
// writing parses again to the same document (the export of what was
// imported imports to the same thing).
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "toolkit/reg_file.h"

namespace rf = velcvx::tools::regfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rf::RegDocument doc;
  rf::ParseError err;
  if (!rf::parseRegFile(std::span<const uint8_t>(data, size), doc, err)) {
    FUZZ_CHECK(err.line >= 1 && !err.message.empty(), "a refusal without line (%d) or message", err.line);
    FUZZ_CHECK(doc.sections.empty(), "a refused file left %zu sections", doc.sections.size());
    return 0;
  }
  for (const rf::Encoding encoding : {rf::Encoding::utf16le, rf::Encoding::utf8}) {
    if (encoding == rf::Encoding::utf8 && !rf::namesFitUtf8(doc)) continue;
    const std::vector<uint8_t> written = rf::writeRegFile(doc, encoding);
    rf::RegDocument again;
    rf::ParseError againErr;
    FUZZ_CHECK(rf::parseRegFile(written, again, againErr), "the written file does not parse: line %d: %s",
               againErr.line, againErr.message.c_str());
    FUZZ_CHECK(again == doc, "the written file parses to another document (%zu sections, was %zu)",
               again.sections.size(), doc.sections.size());
  }
  return 0;
}
