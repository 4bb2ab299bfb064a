#include "knowledge/convert/pdf_text.hpp"

#include <Error.h>
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>

#include <climits>
#include <memory>

#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/text_util.hpp"

namespace orlinde {
namespace {

// What reading one document's text may cost. Forms drawn inside forms repeat
// their content multiplicatively (ten forms nested ten deep draw 10^10
// times), so the work is counted as it happens and reading stops past these.
// Poppler asks whether to stop about every ten operations of a page's own
// content; the graphics states saved (by "q", and around every form drawn)
// count the work inside forms.
constexpr uint64_t kMaxAbortChecks = 2'000'000;  // about 20 million operations
constexpr uint64_t kMaxSavedStates = 2'000'000;
// Forms drawn, on one page and in the document. Each draw loads the form's
// resources anew (a font can take a millisecond), so forms are the costly
// unit of a hostile document; real pages draw a few each (logos, stamps).
constexpr uint64_t kMaxPageForms = 1'000;
constexpr uint64_t kMaxForms = 5'000;
// Characters held by one page's text layout (tens of bytes each) and drawn
// over the whole document.
constexpr uint64_t kMaxPageChars = 2'000'000;
constexpr uint64_t kMaxDocumentChars = 32'000'000;

void ignore_poppler_message(ErrorCategory, Goffset, const char*) {}

void append_text(void* stream, const char* text, int len) {
  if (len > 0) static_cast<std::string*>(stream)->append(text, static_cast<size_t>(len));
}

// The text layout of poppler (words in reading order, as `pdftotext`
// writes them), with the counts above.
class BoundedText : public TextOutputDev {
 public:
  explicit BoundedText(std::string* out) : TextOutputDev(&append_text, out, false, 0, false) {}

  void startPage(int pageNum, GfxState* state, XRef* xref) override {
    pageChars_ = pageForms_ = 0;
    TextOutputDev::startPage(pageNum, state, xref);
  }

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double originX, double originY,
                CharCode c, int nBytes, const Unicode* u, int uLen) override {
    if (++pageChars_ > kMaxPageChars || ++chars_ > kMaxDocumentChars) {
      exceeded_ = true;
      return;
    }
    TextOutputDev::drawChar(state, x, y, dx, dy, originX, originY, c, nBytes, u, uLen);
  }

  void saveState(GfxState* state) override {
    if (++states_ > kMaxSavedStates) exceeded_ = true;
    TextOutputDev::saveState(state);
  }
  void beginForm(Ref id) override {
    if (++pageForms_ > kMaxPageForms || ++forms_ > kMaxForms) exceeded_ = true;
    TextOutputDev::beginForm(id);
  }

  // Once past a limit, forms are handed to drawForm, which draws nothing:
  // the nested drawing unwinds at once.
  bool useDrawForm() override { return exceeded_; }
  void drawForm(Ref) override {}

  static bool abort_check(void* self) {
    auto* t = static_cast<BoundedText*>(self);
    if (++t->checks_ > kMaxAbortChecks) t->exceeded_ = true;
    return t->exceeded_;
  }

  bool exceeded() const { return exceeded_; }

 private:
  uint64_t pageChars_ = 0, chars_ = 0, checks_ = 0, states_ = 0, forms_ = 0, pageForms_ = 0;
  bool exceeded_ = false;
};

std::string utf8(const std::string& text) { return unfold_ligatures(repair_utf8(text)); }

}  // namespace

void init_pdf_reader() {
  if (!globalParams) globalParams = std::make_unique<GlobalParams>();
  globalParams->setTextEncoding("UTF-8");
  globalParams->setErrQuiet(true);
  setErrorCallback(ignore_poppler_message);
}

std::vector<std::string> pdf_page_texts(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) throw DocumentError("PDF 文件过大", "DOCUMENT_TOO_LARGE");
  if (bytes.size() < 5 || bytes.find("%PDF") == std::string_view::npos)
    throw DocumentError("PDF 文件已损坏: 缺少 PDF 文件头");
  auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
  PDFDoc doc(stream);  // owns the stream
  if (!doc.isOk()) {
    if (doc.getErrorCode() == errEncrypted)
      throw DocumentError("PDF 文件已加密，需要密码才能读取", "DOCUMENT_ENCRYPTED");
    throw DocumentError("PDF 文件已损坏，无法打开");
  }
  std::vector<std::string> pages;
  int count = doc.getNumPages();
  pages.reserve(count > 0 ? count : 0);
  std::string raw;
  BoundedText device(&raw);
  size_t total = 0;
  for (int i = 1; i <= count; ++i) {
    raw.clear();
    doc.displayPageSlice(&device, i, 72, 72, 0, false, true, false, -1, -1, -1, -1, &BoundedText::abort_check,
                         &device);
    if (device.exceeded())
      throw DocumentError("PDF 文件的内容过多 (页面绘制或文字超出限制)", "DOCUMENT_TOO_LARGE");
    // The page's words in reading order. Words never contain whitespace, so
    // folding the separators the text layout puts between words and lines
    // gives the words joined by one space.
    std::string text = fold_whitespace(utf8(raw));
    total += text.size();
    if (total > kMaxMarkdownBytes) throw DocumentError("PDF 文件的文本过大", "DOCUMENT_TOO_LARGE");
    pages.push_back(std::move(text));
  }
  return pages;
}

std::string pdf_to_markdown(std::string_view bytes) {
  std::string out;
  for (const std::string& page : pdf_page_texts(bytes)) {
    std::string text = trim_whitespace(page);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

}  // namespace orlinde
