// Document text: Office packages built here with libzip (cases the writers below cannot
// make, such as a lying entry size), real files made by python-docx, openpyxl and
// LibreOffice, and PDFs written by hand.
#include "tools/files/document_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/fd.h"
#include "platform/test_files.h"
#include "platform/test_support.h"
#include "tools/files/attachments.h"

namespace qv {
namespace {

using testing::ScratchDir;
using testing::write_test_file;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Tests the Office and PDF text extractors end to end. Each test writes input files into a scratch
// directory, opens each one read-only and compares the result string with the expected text.
// write_zip builds packages entry by entry, so a test controls names, archive order and contents,
// and forge_uncompressed_size can then patch the written bytes to fake a small declared size.
// make_pdf builds small PDFs whose cross-reference table is exact. run folds each outcome into one
// string, with failures prefixed by "ERR:", so one EXPECT_EQ checks both extracted text and error
// messages.
void write_zip(const std::filesystem::path& path, const Entries& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The last argument to zip_source_buffer hands this malloc'd buffer to libzip to free; the
    // extra byte keeps the allocation non-empty for the empty entries that the crowd case writes.
    char* copy = static_cast<char*>(std::malloc(data.size() + 1));
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  // libzip compresses and writes the entries only at close, so a failure to produce the file shows
  // up here rather than at zip_file_add.
  ASSERT_EQ(zip_close(z), 0);
}

using Extract = Result<std::string> (*)(int);

// The extractor does not take over the descriptor, so UniqueFd closes it after extraction whether
// the result is text or an error.
std::string run(Extract extract, const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "ERR:open";
  auto r = extract(fd.get());
  return r ? *r : "ERR:" + r.error();
}

std::string docx_body(const std::string& inner) {
  return "<w:document><w:body>" + inner + "</w:body></w:document>";
}

TEST(DocumentText, UnescapeAndHelpers) {
  // Decoding happens once, so "&amp;lt;" becomes "&lt;", not "<". A surrogate (0xD800), a value
  // above 0x10FFFF, a reference too long for 32 bits, an unknown name and a bare "&" are all
  // copied through unchanged.
  EXPECT_EQ(unescape_xml_text("&amp;lt; &#x4E2D; &#20013; &#xD800; &#x110000; &#99999999999; &bogus; &"),
            "&lt; 中 中 &#xD800; &#x110000; &#99999999999; &bogus; &");
  EXPECT_EQ(unescape_xml_text("&lt;&gt;&quot;&apos;&amp;"), "<>\"'&");
  // Both <a:br/> and </a:p> produce a newline, and the "a:" prefix is optional, so the bare <t>
  // run is read as well.
  EXPECT_EQ(ooxml_text_runs("<a:p><a:t>one</a:t><a:br/><a:t>two</a:t></a:p><t>x</t>"), "one\ntwo\nx");
  EXPECT_EQ(part_number_key("ppt/slides/slide10.xml"), 10u);
  // A name with no digits gets the largest key and sorts after every numbered part; 99999999999
  // overflows 32 bits and gets the same key.
  EXPECT_EQ(part_number_key("slide.xml"), 0xFFFFFFFFu);
  EXPECT_EQ(part_number_key("sheet99999999999.xml"), 0xFFFFFFFFu);

  // The expected error shows that the three-byte sequence counts as blank, like the ASCII space,
  // newline and tab.
  EXPECT_EQ(finish_document_text(" \n\t\xe3\x80\x80", "empty").error(), "empty");
  EXPECT_EQ(*finish_document_text(std::string("a\0b", 3), "empty"), "ab");
  std::string exact(kMaxDocumentTextBytes, 'x');
  // Text of exactly the cap is returned unchanged, with no truncation note.
  EXPECT_EQ(*finish_document_text(exact, "e"), exact);
  // One byte over, ending in a three-byte character that straddles the cap.
  std::string over(kMaxDocumentTextBytes - 1, 'x');
  over += "中";
  // The input is cap+2 bytes and 中 starts at byte cap-1, so cutting at a character boundary drops
  // the whole character and leaves cap-1 bytes of 'x' before the note.
  EXPECT_EQ(*finish_document_text(over, "e"),
            std::string(kMaxDocumentTextBytes - 1, 'x') + "\n\n[文档内容已按 2 MB 安全上限截断]");
}

TEST(DocumentText, OfficePackages) {
  ScratchDir dir;
  // Within a paragraph, <w:tab/> and <w:br/> each become a space and </w:p> a newline, so this
  // paragraph reads "a b c\n".
  std::string para = "<w:p><w:r><w:t>a</w:t><w:tab/><w:t xml:space=\"preserve\">b</w:t><w:br/><w:t>c</w:t></w:r></w:p>";
  Entries many_headers = {{"word/document.xml", docx_body(para)}};
  // Sixty-four headers plus the main part make 65 readable parts, one over kMaxDocxParts.
  for (int i = 0; i < 64; ++i)
    many_headers.push_back({"word/header" + std::to_string(i) + ".xml", "<w:p><w:t>h</w:t></w:p>"});
  // The <col> element must not be read as a cell, and the self-closed A1 is empty and is skipped.
  // C1's shared index 7 is out of range, so the raw "7" is kept. E1 has a formula but no cached
  // value. G1 is whitespace only and is omitted.
  std::string sheet_with_cols =
      "<worksheet><cols><col min=\"1\" max=\"2\" width=\"9\"/></cols><sheetData><row r=\"1\">"
      "<c r=\"A1\" s=\"1\"/><c r=\"B1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>7</v></c>"
      "<c r=\"D1\"><f>SUM(A1:A2)</f><v>3</v></c><c r=\"E1\"><f>NOW()</f></c>"
      "<c r=\"F1\" t=\"inlineStr\"><is><t>in&amp;line</t></is></c><c r=\"G1\"><v>  </v></c>"
      "</row></sheetData></worksheet>";
  // header-first expects three newlines because the main part is moved first and ends in "\n",
  // then "\n\n" separates it from the header. In sheets.xlsx, sheets are ordered 1, 2, 10 by
  // number and labelled by workbook position, so sheet10 falls back to "工作表 3".
  struct Case {
    const char* name;
    Extract extract;
    Entries entries;
    std::string expected;
  } cases[] = {
      {"header-first.docx", extract_docx_text,
       {{"word/header1.xml", "<w:hdr><w:p><w:t>Head</w:t></w:p></w:hdr>"},
        {"word/document.xml", docx_body(para)}},
       "a b c\n\n\nHead\n"},
      {"entities.docx", extract_docx_text,
       {{"word/document.xml", docx_body("<w:p><w:t>&amp;lt; &#x4E2D; &#xD800;</w:t></w:p>")}},
       "&lt; 中 &#xD800;\n"},
      {"no-main.docx", extract_docx_text, {{"word/header1.xml", "<w:p><w:t>x</w:t></w:p>"}},
       "ERR:DOCX 缺少正文内容，文件可能已损坏"},
      {"65-parts.docx", extract_docx_text, many_headers, "ERR:DOCX 可读取内容区数量超过 64 个安全限制"},
      {"blank.docx", extract_docx_text, {{"word/document.xml", docx_body("<w:p><w:t> </w:t></w:p><w:p/>")}},
       "ERR:DOCX 未提取到可用文本"},
      {"latin1.docx", extract_docx_text, {{"word/document.xml", "<w:t>\xe9</w:t>"}},
       "ERR:DOCX 内部 XML 不是有效 UTF-8"},
      {"sheets.xlsx", extract_xlsx_text,
       {{"xl/workbook.xml", "<sheets><sheet name=\"First\" sheetId=\"1\"/><sheet sheetId=\"2\" name=\"S&amp;2\"/></sheets>"},
        {"xl/sharedStrings.xml", "<sst><si><t>shared</t></si><si><r><t>ri</t></r><r><t>ch</t></r></si></sst>"},
        {"xl/worksheets/sheet10.xml", "<sheetData><c r=\"A1\"><v>ten</v></c></sheetData>"},
        {"xl/worksheets/sheet2.xml", sheet_with_cols},
        {"xl/worksheets/sheet1.xml", "<sheetData><c r=\"A1\" t=\"s\"><v>1</v></c></sheetData>"}},
       "## 工作表：First\nA1\trich\n\n"
       "## 工作表：S&2\nB1\tshared\nC1\t7\nD1\t=SUM(A1:A2) => 3\nE1\t=NOW()\nF1\tin&line\n\n"
       "## 工作表：工作表 3\nA1\tten\n\n"},
      {"no-sheets.xlsx", extract_xlsx_text, {{"xl/workbook.xml", "<sheets/>"}},
       "ERR:XLSX 工作表缺失或超过 256 个安全限制"},
      // Every sheet has its heading, so a workbook without cell text still has text.
      {"empty-cells.xlsx", extract_xlsx_text, {{"xl/worksheets/sheet1.xml", "<c r=\"A1\"><v> </v></c>"}},
       "## 工作表：工作表 1\n\n"},
      {"slides.pptx", extract_pptx_text,
       {{"ppt/slides/slide10.xml", "<p:sld><a:p><a:t>ten</a:t></a:p></p:sld>"},
        {"ppt/slides/slide2.xml", "<p:sld><a:p><a:t> </a:t></a:p></p:sld>"},
        {"ppt/slides/slide1.xml", "<p:sld><a:p><a:t>one</a:t><a:br/><a:t>line</a:t></a:p></p:sld>"},
        {"ppt/slides/_rels/slide1.xml.rels", "<a:t>not a slide</a:t>"}},
       "## 幻灯片 1\none\nline\n\n## 幻灯片 3\nten\n\n"},
      {"no-slides.pptx", extract_pptx_text, {{"ppt/presentation.xml", "<p/>"}},
       "ERR:PPTX 幻灯片缺失或超过 512 页安全限制"},
  };
  // The case name is streamed with each failure because all cases share one EXPECT.
  for (const Case& c : cases) {
    write_zip(dir / c.name, c.entries);
    EXPECT_EQ(run(c.extract, dir / c.name), c.expected) << c.name;
  }
  write_test_file(dir / "plain.docx", "not a zip");
  // A file that is not a ZIP fails when libzip opens it, before any part is looked for.
  EXPECT_EQ(run(extract_docx_text, dir / "plain.docx"), "ERR:DOCX 文件结构无效或已损坏");
  Entries crowd;
  // 4097 entries is one over kMaxOoxmlEntries. The count is checked on open, so the missing slides
  // are never reported.
  for (int i = 0; i < 4097; ++i) crowd.push_back({"x/" + std::to_string(i), ""});
  write_zip(dir / "crowd.pptx", crowd);
  EXPECT_EQ(run(extract_pptx_text, dir / "crowd.pptx"), "ERR:PPTX 内部文件数量超过 4096 个安全限制");
}

// Rewrites the uncompressed size of every entry named `name` (local header and central
// directory) to `size`, as a zip bomb that hides its size would.
void forge_uncompressed_size(const std::filesystem::path& path, const std::string& name, uint32_t size) {
  std::string data = testing::read_test_file(path);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Local file header: the name starts at byte 30 and the 32-bit little-endian uncompressed size
  // at byte 22. Matching the name keeps other entries untouched.
  for (size_t at = 0; (at = data.find("PK\x03\x04", at)) != std::string::npos; at += 4) {
    if (data.compare(at + 30, name.size(), name) == 0) put32(at + 22, size);
  }
  // Central directory header: the name starts at byte 46 and the uncompressed size at byte 24.
  for (size_t at = 0; (at = data.find("PK\x01\x02", at)) != std::string::npos; at += 4) {
    if (data.compare(at + 46, name.size(), name) == 0) put32(at + 24, size);
  }
  write_test_file(path, data);
}

TEST(DocumentText, InflateBudget) {
  ScratchDir dir;
  // Honest sizes: 9 MiB of text is refused from its declared size before inflating.
  std::string big = docx_body("<w:p><w:t>" + std::string(9u << 20, 'a') + "</w:t></w:p>");
  write_zip(dir / "big.docx", {{"word/document.xml", big}});
  EXPECT_EQ(run(extract_docx_text, dir / "big.docx"), "ERR:DOCX 解压后的内容合计超过 8 MB 安全限制");
  // The budget is shared by the parts of one document: two 5 MiB slides exceed it.
  std::string slide = "<a:t>" + std::string(5u << 20, 'b') + "</a:t>";
  write_zip(dir / "two.pptx", {{"ppt/slides/slide1.xml", slide}, {"ppt/slides/slide2.xml", slide}});
  EXPECT_EQ(run(extract_pptx_text, dir / "two.pptx"), "ERR:PPTX 解压后的内容合计超过 8 MB 安全限制");
  // A bomb: 200 MiB of zeros declared as 100 bytes. Inflation stops at the budget.
  std::string zeros(200u << 20, '0');
  write_zip(dir / "bomb.docx", {{"word/document.xml", zeros}});
  // Frees the 200 MiB buffer before the extractor allocates its own.
  zeros.clear();
  zeros.shrink_to_fit();
  forge_uncompressed_size(dir / "bomb.docx", "word/document.xml", 100);
  EXPECT_EQ(run(extract_docx_text, dir / "bomb.docx"), "ERR:DOCX 解压后的内容合计超过 8 MB 安全限制");
}

// A one-page PDF with the given content stream (and an optional image XObject), offsets
// computed so no reader needs to repair the cross-reference table.
std::string make_pdf(const std::string& stream, bool with_image) {
  // Objects are numbered from 1 in vector order, and the "N 0 R" references inside them depend on
  // that order. Object 6, the image, is always written but is referenced only when with_image is
  // set.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                  "/Resources << /Font << /F1 5 0 R >>") +
          (with_image ? " /XObject << /Im1 6 0 R >>" : "") + " >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Length 4 >>\nstream\n\x10\x80\x80\x10\nendstream",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Records the byte offset of each "N 0 obj" line for its xref entry.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // Entry 0 is the head of the free list, which is why the subsection count is objects.size() + 1.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    // Each entry must be exactly 20 bytes: ten digits, space, five digits, space, "n", space,
    // newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST(DocumentText, PdfInAHelper) {
  ScratchDir dir;
  write_test_file(dir / "text.pdf", make_pdf("BT /F1 12 Tf 20 100 Td (Hello PDF world) Tj ET", false));
  // The page only paints an image, so there is no text to extract and the OCR message is expected.
  write_test_file(dir / "scan.pdf", make_pdf("q 100 0 0 100 50 50 cm /Im1 Do Q", true));
  write_test_file(dir / "junk.pdf", "%PDF-1.4\nthis is not a pdf at all");
  std::string text = run(extract_pdf_text, dir / "text.pdf");
  EXPECT_NE(text.find("Hello PDF world"), std::string::npos) << text;
  EXPECT_EQ(run(extract_pdf_text, dir / "scan.pdf"),
            "ERR:PDF 未提取到可用文本；扫描版 PDF 需要 OCR，当前尚未支持");
  // rfind with position 0 checks only that the error starts with this prefix; the parser's own
  // detail varies.
  EXPECT_EQ(run(extract_pdf_text, dir / "junk.pdf").rfind("ERR:无法解析 PDF：", 0), 0u);
}

// Runs a Python script with the Debian interpreter (which carries python3-docx and
// python3-openpyxl) and LibreOffice; the files are made fresh by the real writers.
bool run_tool(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(DocumentText, FilesFromRealWriters) {
  ScratchDir dir;
  std::string script = R"py(
import sys, docx, openpyxl
out = sys.argv[1]
d = docx.Document()
d.add_paragraph("第一段 Hello")
d.add_paragraph("Second & <third>")
d.sections[0].header.paragraphs[0].text = "Page header"
d.save(out + "/made.docx")
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws["A1"] = "名称"
ws["B1"] = 3
ws["B2"] = 4
ws["B3"] = "=SUM(B1:B2)"
wb.create_sheet("Other")["C5"] = "tail"
wb.save(out + "/made.xlsx")
)py";
  write_test_file(dir / "make.py", script);
  // The script receives the scratch directory as argv[1] and writes made.docx and made.xlsx there.
  ASSERT_TRUE(run_tool("/usr/bin/python3 " + (dir / "make.py").string() + " " + dir.path().string()));
  // The body paragraphs come first, then the header part after the blank-line separator; "&" and
  // "<third>" come back decoded.
  EXPECT_EQ(run(extract_docx_text, dir / "made.docx"), "第一段 Hello\nSecond & <third>\n\n\nPage header\n");
  // openpyxl writes no cached value for a formula.
  EXPECT_EQ(run(extract_xlsx_text, dir / "made.xlsx"),
            "## 工作表：Data\nA1\t名称\nB1\t3\nB2\t4\nB3\t=SUM(B1:B2)\n\n## 工作表：Other\nC5\ttail\n\n");

  write_test_file(dir / "deck.fodp", R"xml(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation>
<draw:page draw:name="p1"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>第一页 Hello</text:p></draw:text-box></draw:frame></draw:page>
<draw:page draw:name="p2"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Second &amp; slide</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document>
)xml");
  // A private LibreOffice profile in the scratch directory keeps the conversion independent of any
  // existing user profile.
  std::string profile = "file://" + (dir / "lo-profile").string();
  ASSERT_TRUE(run_tool("soffice -env:UserInstallation=" + profile +
                       " --headless --convert-to pptx --outdir " + dir.path().string() + " " +
                       (dir / "deck.fodp").string() + " >/dev/null 2>&1"));
  // The converter names its output deck.pptx after the input, and its slides are numbered 1 and 2
  // in page order.
  EXPECT_EQ(run(extract_pptx_text, dir / "deck.pptx"),
            "## 幻灯片 1\n第一页 Hello\n\n## 幻灯片 2\nSecond & slide\n\n");
}

}  // namespace
}  // namespace qv
